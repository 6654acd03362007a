// Child processes: started, fed, drained, bounded in time, killed and reaped.
//
// A child gets only descriptors 0-2 (every other one is closed in it, also those the parent
// holds without close-on-exec), by default a process group of its own, default dispositions for
// every signal and an empty signal mask. Input and both outputs are served by one poll loop, so
// a child that floods either output or neither reads nor exits cannot stall its parent. A child
// that does not read its input is no error (EPIPE ends the input) and SIGPIPE never reaches the
// parent. Captured output is bounded per stream; past the bound it is counted and dropped, and the
// child keeps being drained. However a run ends, the child's process group is killed before the
// child is reaped, so nothing it left in its group outlives the run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_environment.hpp"
#include "common/unique_fd.hpp"

namespace child_process {

struct Command {
  std::filesystem::path executable;      // used as given: no search path lookup
  std::vector<std::string> args;         // after argv[0], which is the executable's path
  EnvironmentOverrides env_overrides;    // set on top of the parent's environment
  std::vector<std::string> env_removed;  // left out of it
};

// Where one of the child's standard streams goes.
class Stream {
 public:
  enum class Kind {
    pipe,            // the parent feeds it (stdin) or drains it (stdout, stderr)
    abandoned_pipe,  // a pipe whose parent end is closed from the start: writes fail with EPIPE
    null,            // /dev/null
    file,            // a file: read (stdin) or created and truncated, mode 0600 (outputs)
    closed,          // no descriptor at all
    inherited,       // the parent's own
  };
  static Stream pipe() { return Stream(Kind::pipe); }
  static Stream abandoned_pipe() { return Stream(Kind::abandoned_pipe); }
  static Stream null() { return Stream(Kind::null); }
  static Stream file(std::filesystem::path path) { return Stream(Kind::file, std::move(path)); }
  static Stream closed() { return Stream(Kind::closed); }
  static Stream inherited() { return Stream(Kind::inherited); }

  Kind kind() const noexcept { return kind_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  explicit Stream(Kind kind, std::filesystem::path path = {})
      : kind_(kind), path_(std::move(path)) {}
  Kind kind_;
  std::filesystem::path path_;
};

// Told about every child, so that an owner can keep a registry of running children (to kill them
// on an interrupt, say) without this module knowing it.
class SpawnObserver {
 public:
  virtual ~SpawnObserver() = default;
  // Must call `spawn` exactly once; it starts the child and returns its pid. Whatever is held
  // across the call (a lock) covers both the start and the recording of the pid. The child is
  // owned from the moment it started: should this throw after `spawn` returned, the child is
  // killed and reaped all the same.
  virtual void around_spawn(const std::function<pid_t()>& spawn) = 0;
  // Called once the child has exited (or was killed), before it is reaped: after reaping, the
  // pid may be reused.
  virtual void before_reap(pid_t pid) noexcept = 0;
};

// At least the first 16 MiB of each output stream are kept by default.
inline constexpr std::size_t default_capture_limit = std::size_t{16} << 20;

struct Options {
  Stream stdin_stream = Stream::pipe();
  Stream stdout_stream = Stream::pipe();
  Stream stderr_stream = Stream::pipe();
  // Off: the child stays in the parent's group (a wrapper whose own runner kills that group), and
  // only the child itself is killed.
  bool own_process_group = true;
  std::size_t capture_limit = default_capture_limit;  // bytes kept per output stream
  SpawnObserver* observer = nullptr;                  // must outlive the child
};

struct Result {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::size_t stdout_dropped = 0;  // bytes past the capture limit, read and not kept
  std::size_t stderr_dropped = 0;
  int exit_code = -1;                    // -1 when the child ended by a signal
  int signal = 0;                        // the signal that ended it, else 0
  std::chrono::nanoseconds wall_time{};  // from the start to the reaping
  std::chrono::microseconds cpu_time{};  // user and system time of the child and what it reaped
};

class Error : public std::runtime_error {
 public:
  enum class Stage {
    spawn,  // the child could not be started
    write,  // feeding its input failed (other than the child closing it)
    wait,   // collecting its output or its status failed, or the time limit passed
  };
  Error(Stage stage, const std::string& description)
      : std::runtime_error(description), stage_(stage) {}
  Stage stage() const noexcept { return stage_; }

 private:
  Stage stage_;
};

// A started child. Unless it was reaped, the destructor kills its process group and reaps it.
// write_input, read_stdout and finish throw Error (stage wait, "timed out after 30 s") when their
// time limit passes; after that, or any other failure of theirs, the child has been killed and
// reaped. what() of every Error is the bare description ("No such file or directory").
class Child {
 public:
  Child(const Command& command, const Options& options = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept;

  // Writes all of `input` to a piped standard input (draining the outputs meanwhile) and keeps
  // it open. A child that closed its input ends the writing without an error.
  void write_input(std::string_view input, std::chrono::milliseconds time_limit);
  void close_input() noexcept;
  // Drains both outputs until standard output holds at least `bytes` bytes or ends; returns all
  // of standard output kept so far (finish() returns it too).
  const std::string& read_stdout(std::size_t bytes, std::chrono::milliseconds time_limit);
  // Drops the parent's end of a piped standard output: the child's next write fails with EPIPE.
  void close_stdout() noexcept;
  // True once the child has exited, false when the time limit came first; it is not reaped yet.
  bool wait_for_exit(std::chrono::milliseconds time_limit);
  // Feeds `input` and closes the input, drains both outputs to their end, waits for the exit,
  // kills the process group and reaps the child.
  Result finish(std::string_view input, std::chrono::milliseconds time_limit);
  // Kills the process group (or the child alone) with SIGKILL and reaps the child.
  Result kill_and_reap();
  // The same, keeping what the child wrote before it died: both outputs are drained to their end
  // first, for at most `drain_limit` (a process that left the group may hold them open).
  Result kill_drain_and_reap(std::chrono::milliseconds drain_limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Starts the child and finishes it: the run-to-completion call.
Result run(const Command& command, std::string_view input, std::chrono::milliseconds time_limit,
           const Options& options = {});

// "30 s" for whole seconds, "200 ms" otherwise.
std::string describe_time_limit(std::chrono::milliseconds limit);

}  // namespace child_process
