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
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_environment.hpp"
#include "common/unique_fd.hpp"

namespace common::child_process {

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

// Runs in the child after its streams, group and signal dispositions are set up and before
// exec, for a layer that must act inside the child itself (a seccomp filter). The child is a fork
// of a threaded parent: only async-signal-safe calls, nothing allocated. Descriptors above 2 are
// still open while it runs and closed after it.
class BeforeExec {
 public:
  virtual ~BeforeExec() = default;
  // 0, or the errno that makes the start fail (Error, stage spawn).
  virtual int run_in_child() const noexcept = 0;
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
  // A session of its own as well (its group's id is then its pid too): no controlling terminal,
  // so nothing it starts can read, write or type into the terminal the parent runs on.
  bool own_session = false;
  // A directory the child starts in, as an open descriptor (so no link swapped in for its path
  // can redirect it); -1: the parent's working directory. Borrowed: open until the constructor
  // returns.
  int working_directory = -1;
  std::size_t capture_limit = default_capture_limit;  // bytes kept per output stream
  SpawnObserver* observer = nullptr;                  // must outlive the child
  // Set: the child is forked and exec'd here instead of by posix_spawn, so that this runs in
  // between. Must outlive the constructor.
  const BeforeExec* before_exec = nullptr;
};

struct Result {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::size_t stdout_dropped = 0;  // bytes past the capture limit, read and not kept
  std::size_t stderr_dropped = 0;
  int exit_code = -1;                    // -1 when the child ended by a signal
  int signal = 0;                        // the signal that ended it, else 0
  std::chrono::nanoseconds wall_time{};  // from the start to the reaping
  // From the start to its exit, as first seen by a wait (the reaping, when none saw it first).
  std::chrono::nanoseconds until_exit{};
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

// A process other than the child that held one of the child's output pipes open.
struct PipeHolder {
  pid_t pid = 0;
  std::string command_line;  // its arguments joined by spaces; empty when it could not be read
};

// The time limit passed (stage wait, "timed out after 30 s"). When the child itself had ended by
// then and only its output pipes were still open, the ending is kept here with the processes that
// held them, so a report can tell a hung child from a stray that kept its output open.
class TimedOut : public Error {
 public:
  TimedOut(Stage stage, std::chrono::milliseconds bound);
  std::chrono::milliseconds bound() const noexcept { return bound_; }

  bool child_had_ended = false;
  int exit_code = -1;  // of the child that had ended; -1 when it ended by a signal
  int signal = 0;
  std::vector<PipeHolder> pipe_holders;  // may be empty: the holder can be out of sight

 private:
  std::chrono::milliseconds bound_;
};

// The child had ended, but a tracer (ptrace) outside its group held it: a traced zombie is handed
// to its parent only once its tracer lets go, so the tracer was killed and the child reaped (stage
// wait, "held by its tracer pid 4242, which was killed so it could be reaped"; its arguments,
// hostile text, are kept apart for the caller to show). The child's own ending and output are
// kept.
class TracerKilled : public Error {
 public:
  TracerKilled(pid_t tracer, std::string command_line, Result ended);
  pid_t tracer() const noexcept { return tracer_; }
  const std::string& tracer_command_line() const noexcept { return command_line_; }
  const Result& ended() const noexcept { return ended_; }

 private:
  pid_t tracer_;
  std::string command_line_;
  Result ended_;
};

// A started child. Unless it was reaped, the destructor kills its process group and reaps it.
// write_input, read_stdout and finish throw TimedOut when their time limit passes; after that,
// or any other failure of theirs, the child has been killed and reaped, and calling them again
// throws std::logic_error (the pid may belong to another process by then). what() of every
// Error is the bare description ("No such file or directory"). Reaping is bounded too:
// by the time limit of the call (at least 1 s once the child has ended), else 1 s; a tracer that
// holds the child is killed (TracerKilled), and a child that cannot be reaped within the bound
// fails with TimedOut and is left behind rather than waited for without end.
class Child {
 public:
  Child(const Command& command, const Options& options = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept;
  // When it was spawned: what Result's times count from.
  std::chrono::steady_clock::time_point started() const noexcept;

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
  // Outputs are not read meanwhile: a child that fills a pipe waits on it.
  bool wait_for_exit(std::chrono::nanoseconds time_limit);
  // The same, reading both outputs meanwhile (kept as finish() keeps them), so the wait holds
  // back no writer; pending input is fed too.
  bool drain_until_exit(std::chrono::nanoseconds time_limit);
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

// The pids of the children started here that have not been reaped yet.
std::vector<pid_t> unreaped_children();

// Makes this process the reaper of every orphan among its descendants (PR_SET_CHILD_SUBREAPER),
// so that what a child leaves running, even outside its group and session, stays in reach.
void become_subreaper();

// A process this process adopted as a subreaper, killed and reaped.
struct StrayProcess {
  pid_t pid = 0;
  std::string command_line;  // as read before the kill; empty when it could not be read
};

// An adopted process as collect_adopted shows it to the caller's choice.
struct AdoptedProcess {
  pid_t pid = 0;
  pid_t group = 0;
  pid_t session = 0;
  std::uint64_t start_ticks = 0;  // clock ticks since boot
};

// Kills (SIGKILL) and reaps the adopted processes that `is_ours` claims, with everything that
// descends from them, round after round until none is left or `time_limit` passes; returns those
// that were still alive, except members of `known_group` (killed with it already, and only
// dying). Adopted processes that had died are reaped and not returned. Children started here are
// never touched, and nothing is reaped but by its pid, so no other owner's child is taken.
std::vector<StrayProcess> collect_adopted(const std::function<bool(const AdoptedProcess&)>& is_ours,
                                          pid_t known_group, std::chrono::milliseconds time_limit);

// Now, in the clock ticks since boot that a process's start time is given in.
std::uint64_t ticks_since_boot();

}  // namespace common::child_process
