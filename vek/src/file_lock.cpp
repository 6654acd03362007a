#include "file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace vek {

ExclusiveFileLock::ExclusiveFileLock(const std::filesystem::path& lock_file)
    : fd_(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600)) {
  if (!fd_) throw errno_error("cannot open lock " + lock_file.string());
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw errno_error("cannot lock " + lock_file.string());
  }
}

}  // namespace vek
