#include "common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/above_standard_streams.hpp"
#include "common/never_destroyed.hpp"
#include "common/system_error.hpp"
#include "process_table.hpp"

extern char** environ;

namespace common::child_process {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void raise(Error::Stage stage, int error) {
  throw Error(stage, common::error_text(error));
}

// The children started here and not reaped yet. A pid enters under the lock in the same step as
// the spawn, so whoever reads the set after listing processes finds every child it listed.
struct UnreapedChildren {
  std::mutex mutex;
  std::set<pid_t> pids;
};

// Never destroyed: an interruption's clean-up looks at it while the process ends.
UnreapedChildren& unreaped() {
  static common::NeverDestroyed<UnreapedChildren> instance;
  return instance.get();
}

void forget_unreaped(pid_t pid) noexcept {
  UnreapedChildren& children = unreaped();
  const std::lock_guard lock(children.mutex);
  children.pids.erase(pid);
}

// The child's ending if it has exited, without reaping it.
std::optional<siginfo_t> exit_status_unreaped(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) raise(Error::Stage::wait, errno);
  }
  if (info.si_pid == 0) return std::nullopt;
  return info;
}

// SIGPIPE is blocked on the calling thread while it feeds a child, so a child that closes its
// input early yields EPIPE instead of killing the parent; a SIGPIPE left pending is consumed
// before the mask is restored. Thread-local, so it does not depend on the process's disposition.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    if (const int rc = pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_); rc != 0) {
      raise(Error::Stage::write, rc);
    }
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
  ~SigpipeBlocked() {
    if (sigismember(&previous_, SIGPIPE) == 1) return;  // was blocked before: leave it as found
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec no_wait{};
      while (sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    // Restoring a mask this thread read itself cannot fail; if it did, the thread would go on
    // with SIGPIPE blocked for good, which is no state to continue in.
    if (pthread_sigmask(SIG_SETMASK, &previous_, nullptr) != 0) std::terminate();
  }

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
};

struct Pipe {
  common::UniqueFd read_end;
  common::UniqueFd write_end;
};

Pipe make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) raise(Error::Stage::spawn, errno);
  Pipe pipe{common::above_standard_streams(common::UniqueFd(ends[0])),
            common::above_standard_streams(common::UniqueFd(ends[1]))};
  if (!pipe.read_end || !pipe.write_end) raise(Error::Stage::spawn, errno);
  return pipe;
}

void check_spawn_setup(int rc) {
  if (rc != 0) raise(Error::Stage::spawn, rc);
}

class FileActions {
 public:
  FileActions() { check_spawn_setup(posix_spawn_file_actions_init(&actions_)); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }

  void dup_to(int fd, int target) {
    check_spawn_setup(posix_spawn_file_actions_adddup2(&actions_, fd, target));
    steps_.push_back({Step::Kind::dup, fd, target, {}, 0});
  }
  void open(int target, const std::filesystem::path& path, int flags) {
    check_spawn_setup(
        posix_spawn_file_actions_addopen(&actions_, target, path.c_str(), flags, 0600));
    steps_.push_back({Step::Kind::open, -1, target, path.string(), flags});
  }
  void close(int target) {
    check_spawn_setup(posix_spawn_file_actions_addclose(&actions_, target));
    steps_.push_back({Step::Kind::close, -1, target, {}, 0});
  }
  void change_directory(int directory) {
    check_spawn_setup(posix_spawn_file_actions_addfchdir_np(&actions_, directory));
    steps_.push_back({Step::Kind::change_directory, directory, -1, {}, 0});
  }
  // Descriptors the parent inherited without close-on-exec must not reach the child either.
  void close_from(int lowest) {
    check_spawn_setup(posix_spawn_file_actions_addclosefrom_np(&actions_, lowest));
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

  // The same actions but the closing of the rest, carried out in a forked child: 0 or an errno.
  int apply_in_child() const noexcept {
    for (const Step& step : steps_) {
      switch (step.kind) {
        case Step::Kind::dup:
          if (::dup2(step.fd, step.target) < 0) return errno;
          break;
        case Step::Kind::open: {
          const int fd = ::open(step.path.c_str(), step.flags, 0600);
          if (fd < 0) return errno;
          if (fd != step.target) {
            if (::dup2(fd, step.target) < 0) return errno;
            ::close(fd);
          }
          break;
        }
        case Step::Kind::close:
          ::close(step.target);
          break;
        case Step::Kind::change_directory:
          if (::fchdir(step.fd) != 0) return errno;
          break;
      }
    }
    return 0;
  }

 private:
  struct Step {
    enum class Kind { dup, open, close, change_directory } kind;
    int fd;
    int target;
    std::string path;
    int flags;
  };
  posix_spawn_file_actions_t actions_;
  std::vector<Step> steps_;
};

// glibc keeps its two internal real-time signals out of sigfillset, and its posix_spawn then
// leaves them ignored in the child, which exec passes on. Naming them in the set of signals to
// default lets the child start with every disposition at its default. sigaddset refuses them,
// so their bits are set directly.
void add_reserved_signals(sigset_t& signals) {
  constexpr int bits_per_word = 8 * sizeof(signals.__val[0]);
  for (int signal_number = 1; signal_number < SIGRTMIN; ++signal_number) {
    if (sigismember(&signals, signal_number) == 1) continue;
    const int bit = signal_number - 1;
    signals.__val[bit / bits_per_word] |= 1UL << (bit % bits_per_word);
  }
}

class SpawnAttributes {
 public:
  SpawnAttributes(bool own_process_group, bool own_session) {
    check_spawn_setup(posix_spawnattr_init(&attributes_));
    sigset_t all_signals;
    sigfillset(&all_signals);
    add_reserved_signals(all_signals);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_session) {
      // A new session makes a new group with it; setpgid would fail for a session leader.
      flags |= POSIX_SPAWN_SETSID;
    } else if (own_process_group) {
      // So a hung child and everything it started can be killed together.
      check_spawn_setup(posix_spawnattr_setpgroup(&attributes_, 0));
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    check_spawn_setup(posix_spawnattr_setsigdefault(&attributes_, &all_signals));
    check_spawn_setup(posix_spawnattr_setsigmask(&attributes_, &no_signals));
    check_spawn_setup(posix_spawnattr_setflags(&attributes_, flags));
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Closes every descriptor from `lowest` up but `kept`, in a forked child.
int close_all_but(int lowest, int kept) noexcept {
  const auto close_range = [](unsigned first, unsigned last) {
    return ::syscall(SYS_close_range, first, last, 0U) == 0 ? 0 : errno;
  };
  if (kept > lowest) {
    if (const int error =
            close_range(static_cast<unsigned>(lowest), static_cast<unsigned>(kept - 1));
        error != 0) {
      return error;
    }
  }
  return close_range(static_cast<unsigned>(kept + 1), ~0U);
}

// posix_spawn's work done by hand, for a child that runs `hook` between fork and exec. A socket
// pair (close-on-exec) carries the child's errno back should a step or the exec fail; its end of
// file says the exec happened. A socket, because send() is no write: a hook that traps writes
// must not stop the child's own report. All signals stay blocked across the fork, so no handler
// of the parent runs in the child before the dispositions are reset.
pid_t fork_and_exec(const char* executable, char* const* argv, char* const* envp,
                    const FileActions& actions, bool own_process_group, bool own_session,
                    const BeforeExec& hook) {
  Pipe report;
  {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
      raise(Error::Stage::spawn, errno);
    }
    report.read_end = common::above_standard_streams(common::UniqueFd(ends[0]));
    report.write_end = common::above_standard_streams(common::UniqueFd(ends[1]));
    if (!report.read_end || !report.write_end) raise(Error::Stage::spawn, errno);
  }
  sigset_t all_signals;
  sigfillset(&all_signals);
  sigset_t previous;
  if (const int rc = pthread_sigmask(SIG_SETMASK, &all_signals, &previous); rc != 0) {
    raise(Error::Stage::spawn, rc);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    int error = 0;
    if (own_session) {
      if (::setsid() < 0) error = errno;
    } else if (own_process_group) {
      if (::setpgid(0, 0) != 0) error = errno;
    }
    for (int signal_number = 1; error == 0 && signal_number < NSIG; ++signal_number) {
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      // SIGKILL, SIGSTOP and glibc's reserved signals refuse; exec resets the latter anyway.
      ::sigaction(signal_number, &action, nullptr);
    }
    if (error == 0) error = actions.apply_in_child();
    if (error == 0) error = hook.run_in_child();
    if (error == 0) error = close_all_but(3, report.write_end.get());
    sigset_t no_signals;
    sigemptyset(&no_signals);
    if (error == 0 && ::sigprocmask(SIG_SETMASK, &no_signals, nullptr) != 0) error = errno;
    if (error == 0) {
      ::execve(executable, argv, envp);
      error = errno;
    }
    [[maybe_unused]] const ssize_t ignored =
        ::send(report.write_end.get(), &error, sizeof error, MSG_NOSIGNAL);
    ::_exit(127);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) raise(Error::Stage::spawn, fork_error);
  report.write_end.reset();
  int child_error = 0;
  ssize_t got = 0;
  while ((got = ::read(report.read_end.get(), &child_error, sizeof child_error)) < 0 &&
         errno == EINTR) {
  }
  if (got == 0) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  raise(Error::Stage::spawn, got == sizeof child_error ? child_error : EIO);
}

// What is left until `deadline`, for ppoll: to the nanosecond, so that a fault planned a fraction
// of a millisecond into a run lands there; none left is zero.
timespec remaining_time(Clock::time_point deadline) {
  const auto left = std::max(std::chrono::nanoseconds::zero(),
                             std::chrono::ceil<std::chrono::nanoseconds>(deadline - Clock::now()));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>((left - seconds).count())};
}

bool none_left(const timespec& left) {
  return left.tv_sec == 0 && left.tv_nsec == 0;
}

Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  return Clock::now() + limit;
}

// One output stream being drained into memory, up to its limit.
struct Drain {
  common::UniqueFd fd;
  std::string bytes;
  std::size_t dropped = 0;
  std::size_t limit = 0;

  // Reads what is there; closes the stream at end of file.
  void read_available() {
    char buffer[65536];
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      const auto size = static_cast<std::size_t>(got);
      const std::size_t kept = std::min(size, limit - std::min(limit, bytes.size()));
      bytes.append(buffer, kept);
      dropped += size - kept;
    } else if (got == 0) {
      fd.reset();
    } else if (errno != EINTR && errno != EAGAIN) {
      raise(Error::Stage::wait, errno);
    }
  }
};

// The pipe ends the parent keeps, and what each child stream gets.
struct Plumbing {
  Pipe input;
  Pipe output;
  Pipe errors;
  FileActions actions;
};

// Sets up child descriptor `target` as `stream` asks; for a pipe, `pipe` gets both ends.
void plan_stream(const Stream& stream, int target, Pipe& pipe, FileActions& actions) {
  const bool is_input = target == STDIN_FILENO;
  switch (stream.kind()) {
    case Stream::Kind::pipe:
    case Stream::Kind::abandoned_pipe:
      pipe = make_pipe();
      actions.dup_to(is_input ? pipe.read_end.get() : pipe.write_end.get(), target);
      if (stream.kind() == Stream::Kind::abandoned_pipe) {
        (is_input ? pipe.write_end : pipe.read_end).reset();
      }
      return;
    case Stream::Kind::null:
      actions.open(target, "/dev/null", is_input ? O_RDONLY : O_WRONLY);
      return;
    case Stream::Kind::file:
      actions.open(target, stream.path(), is_input ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC);
      return;
    case Stream::Kind::closed:
      actions.close(target);
      return;
    case Stream::Kind::inherited:
      return;
  }
}

// Reaping a child takes at most this long when no time limit of the caller's is left: a killed
// child is reapable within microseconds, unless something holds it.
constexpr std::chrono::milliseconds reap_grace{1000};

// A tracer killed so that its tracee could be reaped.
struct KilledTracer {
  pid_t pid = 0;
  std::string command_line;
};

enum class Reaping { done, gone, too_late };

// Reaps `pid` (exited, or sent SIGKILL) by `deadline`. A zombie that another process traces is
// reported to its parent only once the tracer lets go, and a tracer outside the child's group
// outlives the group's kill: it is killed here, and named in `tracer`. A tracer in `killed_group`
// (the group sent SIGKILL with the child, 0 for none) is the child's own, a leak checker's at
// exit, say: it lets go as it dies, and is waited for. `gone`: there was nothing to reap
// (ECHILD); other errors but EINTR are raised.
Reaping reap_within(pid_t pid, pid_t killed_group, Clock::time_point deadline, int& status,
                    rusage& usage, std::optional<KilledTracer>& tracer) {
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    const pid_t got = ::wait4(pid, &status, WNOHANG, &usage);
    if (got == pid) return Reaping::done;
    if (got < 0 && errno == ECHILD) return Reaping::gone;
    if (got < 0 && errno != EINTR) raise(Error::Stage::wait, errno);
    if (got < 0) continue;
    if (const auto traced_by = tracer_of(pid); traced_by && *traced_by != ::getpid()) {
      const auto entry = read_process(*traced_by);
      if (entry && (killed_group <= 0 || entry->group != killed_group)) {
        std::string command_line = command_line_of(*traced_by);
        if (signal_listed_process(*traced_by, entry->start_ticks, SIGKILL) && !tracer) {
          tracer = KilledTracer{*traced_by, std::move(command_line)};
        }
      }
    }
    const auto now = Clock::now();
    if (now >= deadline) return Reaping::too_late;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(pause, std::chrono::ceil<Clock::duration>(deadline - now)));
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
}

}  // namespace

struct Child::State {
  pid_t pid = -1;
  bool own_group = true;
  bool reaped = false;
  SpawnObserver* observer = nullptr;
  Clock::time_point started;
  std::optional<Clock::time_point> exit_seen;  // when a wait first saw the child exited
  // A pidfd, readable once the child has exited; without one (a kernel or a sandbox that denies
  // pidfd_open), the exit is polled for.
  common::UniqueFd exit_notice;

  common::UniqueFd input;  // the parent's end of a piped standard input
  bool input_piped = false;
  std::string_view pending_input;
  bool close_input_when_fed = false;
  Drain output;
  Drain errors;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Kills and reaps a child that nobody reaped: a failure, a time-out or a throwing observer
  // unwinds through here. Errors cannot be reported from a destructor; the kill can fail only
  // when the group is already gone. The reaping is bounded like any other: a child that cannot
  // be reaped within it (a tracer that cannot be killed) is left to whoever adopts it.
  ~State() {
    if (pid <= 0 || reaped) return;
    [[maybe_unused]] const int ignored = ::kill(own_group ? -pid : pid, SIGKILL);
    if (observer != nullptr) observer->before_reap(pid);
    int status = 0;
    rusage usage{};
    std::optional<KilledTracer> tracer;
    try {
      [[maybe_unused]] const Reaping done =
          reap_within(pid, own_group ? pid : 0, Clock::now() + reap_grace, status, usage, tracer);
    } catch (const Error&) {
      // Nothing more can be done here; whoever adopts the child reaps it.
    }
    forget_unreaped(pid);
  }

  void check_not_reaped() const {
    if (reaped) throw std::logic_error("the child was reaped already");
  }

  // The time limit passed. A child that had ended by then left only its pipes open: that is
  // said, with who held them, before the group is killed and the holders may go with it.
  [[noreturn]] void time_out(std::chrono::milliseconds limit) const {
    TimedOut error(Error::Stage::wait, limit);
    if (const auto ended = exit_status_unreaped(pid)) {
      error.child_had_ended = true;
      if (ended->si_code == CLD_EXITED) {
        error.exit_code = ended->si_status;
      } else {
        error.signal = ended->si_status;
      }
      std::set<pid_t> holders;
      for (const Drain* stream : {&output, &errors}) {
        if (!stream->fd.is_open()) continue;
        for (const pid_t holder : pipe_holders(stream->fd.get(), pid))
          holders.insert(holder);
      }
      for (const pid_t holder : holders)
        error.pipe_holders.push_back({holder, command_line_of(holder)});
    }
    throw error;
  }

  bool anything_to_serve() const {
    return (input.is_open() && !pending_input.empty()) || output.fd.is_open() ||
           errors.fd.is_open();
  }

  void write_available() {
    const ssize_t written = ::write(input.get(), pending_input.data(),
                                    std::min<std::size_t>(pending_input.size(), 65536));
    if (written >= 0) {
      pending_input.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno == EPIPE) {
      pending_input = {};  // the child did not want its input: go on collecting its output
      input.reset();
    } else if (errno != EINTR && errno != EAGAIN) {
      raise(Error::Stage::write, errno);
    }
    // End of file for the child right after the last byte.
    if (pending_input.empty() && close_input_when_fed) input.reset();
  }

  // Feeds the pending input and drains both outputs until `done()` holds or nothing is left to
  // serve; false when the deadline came first. Input, when pending, is fed in the same poll loop,
  // so a child that neither reads nor exits cannot hold the parent past the deadline.
  template <typename Done>
  bool serve(Clock::time_point deadline, Done done) {
    std::optional<SigpipeBlocked> sigpipe_blocked;
    if (!pending_input.empty()) sigpipe_blocked.emplace();
    while (!done() && anything_to_serve()) {
      // Closed streams get a negative descriptor, which poll skips.
      const int feeding = !pending_input.empty() ? input.get() : -1;
      std::array<pollfd, 3> watched{
          {{feeding, POLLOUT, 0}, {output.fd.get(), POLLIN, 0}, {errors.fd.get(), POLLIN, 0}}};
      const timespec left = remaining_time(deadline);
      if (none_left(left)) return false;
      const int ready = ::ppoll(watched.data(), watched.size(), &left, nullptr);
      if (ready < 0) {
        if (errno == EINTR) continue;
        raise(Error::Stage::wait, errno);
      }
      // POLLERR on the input means the child closed its end: the write then reports EPIPE.
      if (watched[0].revents != 0) write_available();
      if (watched[1].revents != 0) output.read_available();
      if (watched[2].revents != 0) errors.read_available();
    }
    return true;
  }

  // Waits until the child has exited, without reaping it; false when `deadline` came first.
  bool wait_for_exit(Clock::time_point deadline) {
    if (reaped) return true;
    const bool exited = exit_notice.is_open() ? notice_of_exit(deadline) : poll_for_exit(deadline);
    if (exited && !exit_seen) exit_seen = Clock::now();
    return exited;
  }

  bool notice_of_exit(Clock::time_point deadline) const {
    for (;;) {
      pollfd entry{exit_notice.get(), POLLIN, 0};
      const timespec left = remaining_time(deadline);
      const int ready = ::ppoll(&entry, 1, &left, nullptr);
      if (ready > 0) return true;
      if (ready == 0) return false;
      if (errno != EINTR) raise(Error::Stage::wait, errno);
    }
  }

  // Without a pidfd: looks at the child's state (without reaping it) at growing intervals, up to
  // 10 ms, so a quick child is seen at once and a slow one costs little.
  bool poll_for_exit(Clock::time_point deadline) const {
    auto pause = std::chrono::microseconds(100);
    for (;;) {
      if (exit_status_unreaped(pid)) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(
          std::min<Clock::duration>(pause, std::chrono::ceil<Clock::duration>(deadline - now)));
      pause = std::min(pause * 2, std::chrono::microseconds(10'000));
    }
  }

  void kill(bool whole_group) const {
    if (::kill(whole_group ? -pid : pid, SIGKILL) != 0 && errno != ESRCH) {
      raise(Error::Stage::wait, errno);
    }
  }

  // The child has exited or was sent SIGKILL. The group is killed first, while the unreaped
  // child still holds its id, so nothing the child left in its group outlives the run and no
  // other process can have taken the id. The reaping ends by `deadline` (given at least
  // reap_grace) or fails with TimedOut of `bound`; a tracer that held the child fails it with
  // TracerKilled once the child is reaped.
  Result reap(Clock::time_point deadline, std::chrono::milliseconds bound) {
    if (own_group) kill(true);
    if (observer != nullptr) observer->before_reap(pid);
    int status = 0;
    rusage usage{};
    std::optional<KilledTracer> tracer;
    switch (reap_within(pid, own_group ? pid : 0, std::max(deadline, Clock::now() + reap_grace),
                        status, usage, tracer)) {
      case Reaping::done:
        break;
      case Reaping::gone:
        reaped = true;
        forget_unreaped(pid);
        raise(Error::Stage::wait, ECHILD);
      case Reaping::too_late:
        // Left behind rather than waited for without end: no call of this child's waits again,
        // and it is no longer counted as started here, so whoever collects adopted processes
        // reaps it once it can be.
        reaped = true;
        forget_unreaped(pid);
        throw TimedOut(Error::Stage::wait, bound);
    }
    reaped = true;
    forget_unreaped(pid);
    Result result;
    result.wall_time = Clock::now() - started;
    result.until_exit = exit_seen.value_or(Clock::now()) - started;
    result.cpu_time = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    result.stdout_bytes = std::move(output.bytes);
    result.stderr_bytes = std::move(errors.bytes);
    result.stdout_dropped = output.dropped;
    result.stderr_dropped = errors.dropped;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (tracer) throw TracerKilled(tracer->pid, std::move(tracer->command_line), std::move(result));
    return result;
  }

  Result reap_now() { return reap(Clock::now() + reap_grace, reap_grace); }

  // After a failure: the child must not outlive it.
  void kill_and_reap_quietly() noexcept {
    pending_input = {};
    if (pid <= 0 || reaped) return;
    try {
      kill(own_group);
      reap_now();
    } catch (...) {
      // Left to the destructor, which kills and reaps without reporting.
    }
  }

  // Runs `step`; should it throw, the child is killed and reaped before the error goes on.
  template <typename Step>
  auto killing_on_failure(Step step) {
    try {
      return step();
    } catch (...) {
      kill_and_reap_quietly();
      throw;
    }
  }
};

Child::Child(const Command& command, const Options& options) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.output.limit = options.capture_limit;
  state.errors.limit = options.capture_limit;

  std::vector<std::string> arguments;
  arguments.reserve(command.args.size() + 1);
  arguments.push_back(command.executable.string());
  arguments.insert(arguments.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment =
      child_environment(environ, command.env_overrides, command.env_removed);
  std::vector<char*> envp;
  for (auto& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  Plumbing plumbing;
  plan_stream(options.stdin_stream, STDIN_FILENO, plumbing.input, plumbing.actions);
  plan_stream(options.stdout_stream, STDOUT_FILENO, plumbing.output, plumbing.actions);
  plan_stream(options.stderr_stream, STDERR_FILENO, plumbing.errors, plumbing.actions);
  if (options.working_directory >= 0) plumbing.actions.change_directory(options.working_directory);
  plumbing.actions.close_from(3);
  state.own_group = options.own_process_group || options.own_session;
  const SpawnAttributes attributes(options.own_process_group, options.own_session);

  const auto spawn = [&]() -> pid_t {
    if (state.pid > 0) throw std::logic_error("a spawn observer started the child twice");
    pid_t pid = -1;
    state.started = Clock::now();
    UnreapedChildren& children = unreaped();
    {
      const std::lock_guard lock(children.mutex);
      if (options.before_exec != nullptr) {
        pid = fork_and_exec(command.executable.c_str(), argv.data(), envp.data(), plumbing.actions,
                            options.own_process_group, options.own_session, *options.before_exec);
      } else {
        const int rc = ::posix_spawn(&pid, command.executable.c_str(), plumbing.actions.get(),
                                     attributes.get(), argv.data(), envp.data());
        if (rc != 0) raise(Error::Stage::spawn, rc);
      }
      children.pids.insert(pid);
    }
    // Owned from here on: whatever throws next, the state's destructor kills and reaps it.
    state.pid = pid;
    return pid;
  };
  if (options.observer != nullptr) {
    state.observer = options.observer;
    options.observer->around_spawn(spawn);
    if (state.pid <= 0) throw std::logic_error("a spawn observer did not start the child");
  } else {
    spawn();
  }

  // Through syscall(2): this glibc's <sys/pidfd.h> lacks C linkage for C++. Without a pidfd the
  // exit is polled for.
  state.exit_notice.reset(static_cast<int>(::syscall(SYS_pidfd_open, state.pid, 0)));

  // Only the child holds these ends now, so end of file comes when the child (and anything it
  // started) lets go of them.
  plumbing.input.read_end.reset();
  plumbing.output.write_end.reset();
  plumbing.errors.write_end.reset();
  state.input = std::move(plumbing.input.write_end);
  state.input_piped = state.input.is_open();
  if (state.input.is_open() && ::fcntl(state.input.get(), F_SETFL, O_NONBLOCK) != 0) {
    raise(Error::Stage::write, errno);
  }
  state.output.fd = std::move(plumbing.output.read_end);
  state.errors.fd = std::move(plumbing.errors.read_end);
}

Child::~Child() = default;

pid_t Child::pid() const noexcept {
  return state_->pid;
}

std::chrono::steady_clock::time_point Child::started() const noexcept {
  return state_->started;
}

void Child::write_input(std::string_view input, std::chrono::milliseconds time_limit) {
  State& state = *state_;
  if (!state.input_piped) throw std::invalid_argument("standard input of the child is no pipe");
  state.check_not_reaped();
  state.killing_on_failure([&] {
    if (!state.input.is_open()) return;  // closed already, or the child let go of it
    state.pending_input = input;
    state.close_input_when_fed = false;
    if (!state.serve(deadline_after(time_limit), [&] { return state.pending_input.empty(); })) {
      state.time_out(time_limit);
    }
  });
}

void Child::close_input() noexcept {
  state_->pending_input = {};
  state_->input.reset();
}

const std::string& Child::read_stdout(std::size_t bytes, std::chrono::milliseconds time_limit) {
  State& state = *state_;
  state.check_not_reaped();
  state.killing_on_failure([&] {
    const auto enough = [&] {
      return state.output.bytes.size() >= bytes || !state.output.fd.is_open();
    };
    if (!state.serve(deadline_after(time_limit), enough)) state.time_out(time_limit);
  });
  return state.output.bytes;
}

void Child::close_stdout() noexcept {
  state_->output.fd.reset();
}

bool Child::wait_for_exit(std::chrono::nanoseconds time_limit) {
  return state_->wait_for_exit(deadline_after(time_limit));
}

bool Child::drain_until_exit(std::chrono::nanoseconds time_limit) {
  State& state = *state_;
  state.check_not_reaped();
  return state.killing_on_failure([&] {
    const Clock::time_point deadline = deadline_after(time_limit);
    // Both outputs at their end: the child has let go of them, and its exit is near.
    return state.serve(deadline, [] { return false; }) && state.wait_for_exit(deadline);
  });
}

Result Child::finish(std::string_view input, std::chrono::milliseconds time_limit) {
  State& state = *state_;
  state.check_not_reaped();
  return state.killing_on_failure([&] {
    const Clock::time_point deadline = deadline_after(time_limit);
    if (!input.empty() && !state.input_piped) {
      throw std::invalid_argument("standard input of the child is no pipe");
    }
    state.pending_input = input;
    state.close_input_when_fed = true;
    if (input.empty()) state.input.reset();
    if (!state.serve(deadline, [] { return false; })) state.time_out(time_limit);
    if (!state.wait_for_exit(deadline)) state.time_out(time_limit);
    return state.reap(deadline, time_limit);
  });
}

Result Child::kill_and_reap() {
  State& state = *state_;
  state.check_not_reaped();
  state.kill(state.own_group);
  return state.reap_now();
}

Result Child::kill_drain_and_reap(std::chrono::milliseconds drain_limit) {
  State& state = *state_;
  if (state.reaped) throw std::logic_error("the child was reaped already");
  state.pending_input = {};
  state.input.reset();
  state.kill(state.own_group);
  // The deadline passing only ends the draining: the child is dead either way.
  [[maybe_unused]] const bool drained =
      state.serve(deadline_after(drain_limit), [] { return false; });
  return state.reap_now();
}

Result run(const Command& command, std::string_view input, std::chrono::milliseconds time_limit,
           const Options& options) {
  Child child(command, options);
  return child.finish(input, time_limit);
}

TimedOut::TimedOut(Stage stage, std::chrono::milliseconds bound)
    : Error(stage, "timed out after " + describe_time_limit(bound)), bound_(bound) {}

TracerKilled::TracerKilled(pid_t tracer, std::string command_line, Result ended)
    : Error(Stage::wait, "held by its tracer pid " + std::to_string(tracer) +
                             ", which was killed so it could be reaped"),
      tracer_(tracer),
      command_line_(std::move(command_line)),
      ended_(std::move(ended)) {}

std::vector<pid_t> unreaped_children() {
  UnreapedChildren& children = unreaped();
  const std::lock_guard lock(children.mutex);
  return {children.pids.begin(), children.pids.end()};
}

std::string describe_time_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace common::child_process
