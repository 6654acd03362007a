/*
 * Takes the lock by retrying a non-blocking flock with growing pauses until a deadline, since
 * flock has no timeout of its own.
 */
#include "file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace vek {

ExclusiveFileLock::ExclusiveFileLock(const std::filesystem::path& lock_file,
                                     std::chrono::milliseconds patience)
    : fd_(::open(lock_file.c_str(),
                 O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600)) {
  if (!fd_) posix::throw_errno([&] { return "cannot open lock " + lock_file.string(); });
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      posix::throw_errno([&] { return "cannot lock " + lock_file.string(); });
    // Checked only after a failed try, so even a patience of 0 gets one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error(lock_file.string() + " is still locked by another vek after " +
                               std::to_string(patience.count()) + " ms");
    }
    std::this_thread::sleep_for(pause);
    // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms; the last one may overrun the deadline.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace vek
