#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/unique_fd.hpp"
#include "interruption.hpp"
#include "system_error_text.hpp"

extern char** environ;

namespace hook_chain {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void raise(ChildError::Stage stage, int error) {
  throw ChildError(stage, system_error_text(error));
}

// SIGPIPE is blocked on the calling thread while it feeds a child, so a child that closes its
// input early yields EPIPE instead of killing the suite; a SIGPIPE left pending is consumed
// before the mask is restored. Thread-local, so it does not depend on the process's disposition.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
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
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
};

struct Pipe {
  posix::UniqueFd read_end;
  posix::UniqueFd write_end;
};

// Keeps a pipe end off 0-2: should the suite run with a standard stream closed, a pipe end
// could land there, and dup2 onto itself would leave it close-on-exec in the child.
posix::UniqueFd above_standard_streams(int fd) {
  posix::UniqueFd owned(fd);
  if (fd > 2) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) raise(ChildError::Stage::spawn, errno);
  return posix::UniqueFd(moved);
}

Pipe make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) raise(ChildError::Stage::spawn, errno);
  posix::UniqueFd read_end(ends[0]);
  posix::UniqueFd write_end(ends[1]);
  return {above_standard_streams(read_end.release()), above_standard_streams(write_end.release())};
}

class FileActions {
 public:
  FileActions() {
    if (const int rc = posix_spawn_file_actions_init(&actions_); rc != 0) {
      raise(ChildError::Stage::spawn, rc);
    }
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }

  void dup_to(int fd, int target) {
    if (const int rc = posix_spawn_file_actions_adddup2(&actions_, fd, target); rc != 0) {
      raise(ChildError::Stage::spawn, rc);
    }
  }
  // Descriptors the suite inherited without close-on-exec must not reach the child either.
  void close_from(int lowest) {
    if (const int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, lowest); rc != 0) {
      raise(ChildError::Stage::spawn, rc);
    }
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// glibc keeps its two internal real-time signals out of sigfillset, and its posix_spawn then
// leaves them ignored in the child, which exec passes on. Naming them in the set of signals to
// default lets the product start with every disposition at its default. sigaddset refuses
// them, so their bits are set directly.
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
  SpawnAttributes() {
    if (const int rc = posix_spawnattr_init(&attributes_); rc != 0) {
      raise(ChildError::Stage::spawn, rc);
    }
    sigset_t all_signals;
    sigfillset(&all_signals);
    add_reserved_signals(all_signals);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    // Own process group, so a hung product and everything it started can be killed together.
    check(posix_spawnattr_setpgroup(&attributes_, 0));
    check(posix_spawnattr_setsigdefault(&attributes_, &all_signals));
    check(posix_spawnattr_setsigmask(&attributes_, &no_signals));
    check(posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  static void check(int rc) {
    if (rc != 0) raise(ChildError::Stage::spawn, rc);
  }
  posix_spawnattr_t attributes_;
};

int remaining_milliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

// A started child, not yet reaped. Unless it was reaped, the destructor kills its process group
// and reaps it: every child is reaped, also when a failure or the time limit unwinds the run.
class RunningChild {
 public:
  RunningChild(const ChildCommand& command, const Pipe& input, const Pipe& output,
               const Pipe& errors);
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    interruption::forget_process_group(pid_);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  // Waits until the child has exited, without reaping it; false when `deadline` came first.
  bool wait_for_exit(Clock::time_point deadline) const {
    if (!exit_notice_.is_open()) raise(ChildError::Stage::wait, exit_notice_error_);
    for (;;) {
      pollfd entry{exit_notice_.get(), POLLIN, 0};
      const int ready = ::poll(&entry, 1, remaining_milliseconds(deadline));
      if (ready > 0) return true;
      if (ready == 0) return false;
      if (errno != EINTR) raise(ChildError::Stage::wait, errno);
    }
  }

  // Returns the wait status.
  int reap() {
    // Forgotten first: once reaped, the id may be reused and must no longer be killed.
    interruption::forget_process_group(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        const int error = errno;
        reaped_ = error == ECHILD;  // nothing left to reap
        raise(ChildError::Stage::wait, error);
      }
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  posix::UniqueFd exit_notice_;  // a pidfd: readable once the child has exited
  int exit_notice_error_ = 0;
  bool reaped_ = false;
};

RunningChild::RunningChild(const ChildCommand& command, const Pipe& input, const Pipe& output,
                           const Pipe& errors) {
  std::vector<std::string> arguments;
  arguments.reserve(command.args.size() + 1);
  arguments.push_back(command.executable.string());
  arguments.insert(arguments.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment = child_environment(environ, command.env_overrides);
  std::vector<char*> envp;
  for (auto& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  FileActions actions;
  actions.dup_to(input.read_end.get(), STDIN_FILENO);
  actions.dup_to(output.write_end.get(), STDOUT_FILENO);
  actions.dup_to(errors.write_end.get(), STDERR_FILENO);
  actions.close_from(3);
  const SpawnAttributes attributes;

  {
    // Started and recorded under the hold, so an interrupt cannot miss this child.
    const interruption::Hold hold;
    const int rc = ::posix_spawn(&pid_, command.executable.c_str(), actions.get(), attributes.get(),
                                 argv.data(), envp.data());
    if (rc != 0) raise(ChildError::Stage::spawn, rc);
    interruption::record_process_group(pid_, hold);
  }
  // A missing pidfd is reported when the run waits, by which time the destructor is in charge
  // of the child. Through syscall(2): this glibc's <sys/pidfd.h> lacks C linkage for C++.
  exit_notice_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!exit_notice_.is_open()) exit_notice_error_ = errno;
}

// One output stream being drained into memory.
struct Drain {
  posix::UniqueFd fd;
  std::string bytes;

  // Reads what is there; closes the stream at end of file.
  void read_available() {
    char buffer[65536];
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      fd.reset();
    } else if (errno != EINTR && errno != EAGAIN) {
      raise(ChildError::Stage::wait, errno);
    }
  }
};

// The input being fed. Non-blocking, and driven by the same poll as the outputs, so a child that
// neither reads nor exits cannot hold the run past its time limit.
struct Feed {
  posix::UniqueFd fd;
  std::string_view rest;

  void write_available() {
    const ssize_t written =
        ::write(fd.get(), rest.data(), std::min<std::size_t>(rest.size(), 65536));
    if (written >= 0) {
      rest.remove_prefix(static_cast<std::size_t>(written));
      if (rest.empty()) fd.reset();  // end of file for the child, right after the last byte
    } else if (errno == EPIPE) {
      fd.reset();  // the child did not want its input: go on collecting its output
    } else if (errno != EINTR && errno != EAGAIN) {
      raise(ChildError::Stage::write, errno);
    }
  }
};

[[noreturn]] void time_out(std::chrono::milliseconds limit) {
  throw ChildError(ChildError::Stage::wait, "timed out after " + describe_time_limit(limit));
}

}  // namespace

std::string describe_time_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

ChildOutput run_child(const ChildCommand& command, std::string_view input,
                      std::chrono::milliseconds time_limit) {
  const Clock::time_point deadline = Clock::now() + time_limit;
  const SigpipeBlocked sigpipe_blocked;
  Pipe input_pipe = make_pipe();
  Pipe output_pipe = make_pipe();
  Pipe error_pipe = make_pipe();
  RunningChild child(command, input_pipe, output_pipe, error_pipe);
  // Only the child holds these ends now, so end of file comes when the child (and anything it
  // started) lets go of them.
  input_pipe.read_end.reset();
  output_pipe.write_end.reset();
  error_pipe.write_end.reset();

  Feed feed{std::move(input_pipe.write_end), input};
  if (feed.rest.empty()) feed.fd.reset();
  if (feed.fd.is_open() && ::fcntl(feed.fd.get(), F_SETFL, O_NONBLOCK) != 0) {
    raise(ChildError::Stage::write, errno);
  }
  Drain output{std::move(output_pipe.read_end), {}};
  Drain errors{std::move(error_pipe.read_end), {}};

  while (feed.fd.is_open() || output.fd.is_open() || errors.fd.is_open()) {
    // Closed streams get a negative descriptor, which poll skips.
    std::array<pollfd, 3> watched{
        {{feed.fd.get(), POLLOUT, 0}, {output.fd.get(), POLLIN, 0}, {errors.fd.get(), POLLIN, 0}}};
    const int timeout = remaining_milliseconds(deadline);
    if (timeout == 0) time_out(time_limit);
    const int ready = ::poll(watched.data(), watched.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      raise(ChildError::Stage::wait, errno);
    }
    // POLLERR on the input means the child closed its end: the write then reports EPIPE.
    if (watched[0].revents != 0) feed.write_available();
    if (watched[1].revents != 0) output.read_available();
    if (watched[2].revents != 0) errors.read_available();
  }
  if (!child.wait_for_exit(deadline)) time_out(time_limit);
  const int status = child.reap();

  ChildOutput result;
  result.stdout_bytes = std::move(output.bytes);
  result.stderr_bytes = std::move(errors.bytes);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace hook_chain
