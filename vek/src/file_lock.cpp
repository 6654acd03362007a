/*
 * Bounds the wait for three flock locks, each held for as long as its descriptor stays open: a
 * lock file, an agent's directory (the turn to write) and its inbox directory (the senders'
 * queue). The lock file is polled with growing pauses; the directories go through lock_before,
 * which blocks in the kernel while AlarmTicks interrupts it. A sender takes the queue before the
 * turn, so at most one queued sender waits for the turn beside the hooks. Running out of patience
 * throws in all three, but a directory whose flock fails is only reported, and the guard goes on
 * without the lock.
 */
#include "vek/file_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/time.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <thread>
#include "vek/diagnostics.hpp"

namespace vek {

ExclusiveFileLock::ExclusiveFileLock(const std::filesystem::path& lock_file,
                                     std::chrono::milliseconds patience)
    : fd_(::open(lock_file.c_str(),
                 O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600)) {
  if (!fd_) common::throw_errno([&] { return "cannot open lock " + lock_file.string(); });
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(1);
  // The lock is tried before the clock is read, so zero patience still gets one attempt. The
  // pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      common::throw_errno([&] { return "cannot lock " + lock_file.string(); });
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error(lock_file.string() + " is still locked by another vek after " +
                               std::to_string(patience.count()) + " ms");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace vek

namespace vek {

namespace {

// Empty, but needed: an ignored SIGALRM would not interrupt a blocked flock.
void wake_up(int) {}

// SIGALRM every `tick` while it lives, with a handler that only interrupts a blocking call; the
// handler, the signal mask and the timer are put back as they were. Periodic, so that a signal
// that comes just before the call blocks is followed by another.
class AlarmTicks {
 public:
  explicit AlarmTicks(std::chrono::microseconds tick) {
    struct sigaction action {};
    action.sa_handler = wake_up;  // no SA_RESTART: the blocking call returns EINTR
    ::sigemptyset(&action.sa_mask);
    if (::sigaction(SIGALRM, &action, &previous_action_) != 0)
      common::throw_errno("cannot set a deadline");
    sigset_t alarm_only;
    ::sigemptyset(&alarm_only);
    ::sigaddset(&alarm_only, SIGALRM);
    // Unblocked only once the handler is in place: a SIGALRM already pending arrives here, and its
    // default action would end the process.
    if (::sigprocmask(SIG_UNBLOCK, &alarm_only, &previous_mask_) != 0) {
      const int error = errno;
      ::sigaction(SIGALRM, &previous_action_, nullptr);
      common::throw_error(error, "cannot set a deadline");
    }
    // The whole tick goes into the microseconds field, so it must stay under a second; 20 ms gives
    // 20000.
    const timeval interval{0, static_cast<suseconds_t>(tick.count())};
    const itimerval ticks{interval, interval};
    if (::setitimer(ITIMER_REAL, &ticks, &previous_timer_) != 0) {
      const int error = errno;
      ::sigprocmask(SIG_SETMASK, &previous_mask_, nullptr);
      ::sigaction(SIGALRM, &previous_action_, nullptr);
      common::throw_error(error, "cannot set a deadline");
    }
  }
  AlarmTicks(const AlarmTicks&) = delete;
  AlarmTicks& operator=(const AlarmTicks&) = delete;
  // The ticking stops before the old handler returns, as a tick that met the default action would
  // end the process.
  ~AlarmTicks() {
    ::setitimer(ITIMER_REAL, &previous_timer_, nullptr);
    ::sigprocmask(SIG_SETMASK, &previous_mask_, nullptr);
    ::sigaction(SIGALRM, &previous_action_, nullptr);
  }

 private:
  struct sigaction previous_action_ {};
  sigset_t previous_mask_{};
  itimerval previous_timer_{};
};

enum class Outcome { locked, failed, timed_out };

struct Attempt {
  Outcome outcome = Outcome::locked;
  int error = 0;  // the flock's errno when it failed
};

// Takes `mode` on `fd`, blocking in the kernel until `deadline`; the ticks only interrupt the
// wait to look at the clock.
Attempt lock_before(int fd, int mode, std::chrono::steady_clock::time_point deadline) {
  int locked = 0;
  // A free lock is taken here without touching signals or timers; only a held one goes on to the
  // ticks.
  while ((locked = ::flock(fd, mode | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked == 0) return {};
  if (errno != EWOULDBLOCK) return {Outcome::failed, errno};
  const AlarmTicks ticks(std::chrono::milliseconds(20));
  // The clock is read only after a tick, so a wait overruns its deadline by up to about one tick:
  // 50 ms of patience ends at the third tick, near 60 ms.
  while (::flock(fd, mode) != 0) {
    if (errno != EINTR) return {Outcome::failed, errno};
    if (std::chrono::steady_clock::now() >= deadline) return {Outcome::timed_out, 0};
  }
  return {};
}

std::runtime_error still_written(const std::filesystem::path& directory,
                                 std::chrono::milliseconds patience) {
  return std::runtime_error("the spool of " + directory.string() +
                            " is still being written by another vek after " +
                            std::to_string(patience.count()) + " ms");
}

}  // namespace

WriterTurn::WriterTurn(const std::filesystem::path& directory, std::chrono::milliseconds patience)
    : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)) {
  if (!fd_) common::throw_errno([&] { return "cannot open " + directory.string(); });
  const Attempt turn = lock_before(fd_.get(), LOCK_EX, std::chrono::steady_clock::now() + patience);
  if (turn.outcome == Outcome::timed_out) throw still_written(directory, patience);
  if (turn.outcome == Outcome::failed) {
    // The guard is still constructed, so the caller writes as if it had the turn.
    report("cannot lock " + directory.string() + " (" +
           std::generic_category().message(turn.error) +
           "); writing the spool without waiting for a turn");
  }
}

SendersQueue::SendersQueue(const std::filesystem::path& directory,
                           std::chrono::milliseconds patience) {
  const UniqueFd perch(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!perch) common::throw_errno([&] { return "cannot open " + directory.string(); });
  const std::filesystem::path inbox = directory / "inbox";
  // Opened relative to the perch's descriptor, so the inbox belongs to the directory just opened
  // even if its path is replaced meanwhile.
  fd_ = UniqueFd(::openat(perch.get(), "inbox", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd_) {
    // No inbox, or something other than a directory in its place, means no queue, without a
    // report; the sender goes straight to the turn.
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      report("cannot open " + inbox.string() + " (" + std::generic_category().message(errno) +
             "); waiting for the turn beside every sender");
    }
    return;
  }
  const Attempt queued =
      lock_before(fd_.get(), LOCK_EX, std::chrono::steady_clock::now() + patience);
  if (queued.outcome == Outcome::timed_out) throw still_written(directory, patience);
  if (queued.outcome == Outcome::failed) {
    report("cannot lock " + inbox.string() + " (" + std::generic_category().message(queued.error) +
           "); waiting for the turn beside every sender");
    fd_.reset();
  }
}

}  // namespace vek
