#include "vek/file_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/time.h>

#include <cerrno>
#include <stdexcept>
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
    if (::sigprocmask(SIG_UNBLOCK, &alarm_only, &previous_mask_) != 0) {
      const int error = errno;
      ::sigaction(SIGALRM, &previous_action_, nullptr);
      common::throw_error(error, "cannot set a deadline");
    }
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

}  // namespace

WriterTurn::WriterTurn(const std::filesystem::path& directory, std::chrono::milliseconds patience)
    : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)) {
  if (!fd_) common::throw_errno([&] { return "cannot open " + directory.string(); });
  const auto without_turn = [&] {
    report("cannot lock " + directory.string() + " (" + std::generic_category().message(errno) +
           "); writing the spool without waiting for a turn");
  };
  int locked = 0;
  while ((locked = ::flock(fd_.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked == 0) return;
  if (errno != EWOULDBLOCK) {
    without_turn();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  const AlarmTicks ticks(std::chrono::milliseconds(20));
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      without_turn();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("the spool of " + directory.string() +
                               " is still being written by another vek after " +
                               std::to_string(patience.count()) + " ms");
    }
  }
}

}  // namespace vek
