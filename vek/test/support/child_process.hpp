// Runs a program as a child process with its own environment and all three standard streams
// piped, without touching this process's environment or working directory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"

namespace vek_test {

struct Command {
  std::filesystem::path executable;
  std::vector<std::string> args;
  // Set (a value) or removed (nothing) on top of the inherited environment, for this child only.
  std::map<std::string, std::optional<std::string>> env;
};

struct Finished {
  int exit_code = -1;  // -1 when a signal ended the child
  int signal = 0;
  double cpu_microseconds = 0;  // user + system time the child used
  std::string out;
  std::string err;
};

// A started child. A child still running when its owner goes (a failed check) is killed and
// reaped, so no test leaves a process behind.
class Child {
 public:
  explicit Child(const Command& command);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Writes all of `input` and closes standard input; for input that fits a pipe.
  void write_input(std::string_view input);
  // Drops our end of the child's standard output: its next write fails with EPIPE.
  void close_stdout();
  // Reads standard output until at least `bytes` arrived or it ended; returns what was read.
  std::string read_stdout(std::size_t bytes);
  // Writes `input`, closes standard input, drains both outputs together and reaps the child.
  Finished finish(std::string_view input);
  // SIGKILL, then reap; returns the terminating signal.
  int kill_and_reap();

 private:
  pid_t pid_ = -1;
  posix::UniqueFd stdin_;
  posix::UniqueFd stdout_;
  posix::UniqueFd stderr_;
  std::string early_stdout_;
};

Finished run(const Command& command, std::string_view input);

}  // namespace vek_test
