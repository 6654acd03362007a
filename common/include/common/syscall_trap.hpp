// A child started with the trap: a seccomp filter, installed in the child between fork and exec,
// stops each trapped call (syscall_filter.hpp) until the parent answers it through the filter's
// listener. The child sends the listener to the parent over a socket pair and keeps no copy;
// every process it forks inherits the filter, so a whole run answers to one listener.
//
//   common::syscall_trap::Trap trap;
//   options.before_exec = &trap;
//   common::child_process::Child child(command, options);
//   common::syscall_trap::Supervisor supervisor(trap.take_listener(), plan);
//
// The filter sets no_new_privs in the child: a set-user-ID program it runs gains no rights.
#pragma once

#include <linux/filter.h>

#include <optional>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/unique_fd.hpp"

namespace common::syscall_trap {

class Trap final : public common::child_process::BeforeExec {
 public:
  Trap();
  // Installs the filter and sends its listener; runs in the forked child.
  int run_in_child() const noexcept override;
  // The listener the child sent (close-on-exec), once the child has started; throws when it
  // sent none. Call it once.
  common::UniqueFd take_listener();

 private:
  std::vector<sock_filter> program_;
  sock_fprog filter_{};
  common::UniqueFd parent_end_;
  common::UniqueFd child_end_;
};

// Why this kernel or container cannot trap calls, in one line, or nothing when it can: user
// notification, answering a call with "continue", and reading a stopped process's memory are
// each tried once, on a child of this process. The answer is kept for the process's life.
std::optional<std::string> unavailable();

}  // namespace common::syscall_trap
