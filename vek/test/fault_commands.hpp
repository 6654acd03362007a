// vek run under a fault: killed at one point of its file-changing system calls, or with system
// calls of one kind failing (see syscall_stepper.cpp and failing_calls.cpp).
#pragma once

#include <string>

#include "vek_test/temp_home.hpp"

namespace vek_test {

// What vek_syscall_stepper exits with when the program ended before the point.
inline constexpr int kEndedBeforeThePoint = 3;

inline common::child_process::Command killed_at(common::child_process::Command command,
                                                long point) {
  command.args.insert(command.args.begin(), {std::to_string(point), command.executable.string()});
  command.executable = SYSCALL_STEPPER_PATH;
  return command;
}

// `kind`: "syncs", "unlinks" or "file-writes".
inline common::child_process::Command with_failing_calls(common::child_process::Command command,
                                                         const std::string& kind, int error) {
  command.args.insert(command.args.begin(),
                      {kind, std::to_string(error), command.executable.string()});
  command.executable = FAILING_CALLS_PATH;
  return command;
}

}  // namespace vek_test
