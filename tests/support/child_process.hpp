// Runs one child process to its end: input fed, both outputs drained together, child reaped.
//
// The child gets exactly three descriptors (pipes on 0, 1 and 2; everything else is closed in
// it), its own process group, default signal dispositions and an empty signal mask. A child
// that does not read its input is no error (EPIPE ends the input), and SIGPIPE never reaches
// the suite. At the time limit the child's whole process group is killed and reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "child_environment.hpp"

namespace hook_chain {

struct ChildCommand {
  std::filesystem::path executable;    // used as given: no search path lookup
  std::vector<std::string> args;       // after argv[0], which is the executable's path
  EnvironmentOverrides env_overrides;  // set on top of the suite's own environment
};

struct ChildOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::int32_t exit_code = -1;  // -1 when the child ended by a signal
};

class ChildError : public std::runtime_error {
 public:
  enum class Stage {
    spawn,  // the child could not be started
    write,  // feeding its input failed (other than the child closing it)
    wait,   // collecting its output or its status failed, or the time limit passed
  };
  ChildError(Stage stage, const std::string& description)
      : std::runtime_error(description), stage_(stage) {}
  Stage stage() const noexcept { return stage_; }

 private:
  Stage stage_;
};

// Throws ChildError; what() is the bare description ("No such file or directory",
// "timed out after 30 s"). By the time it returns or throws, the child has been reaped.
ChildOutput run_child(const ChildCommand& command, std::string_view input,
                      std::chrono::milliseconds time_limit);

// "30 s" for whole seconds, "200 ms" otherwise.
std::string describe_time_limit(std::chrono::milliseconds limit);

}  // namespace hook_chain
