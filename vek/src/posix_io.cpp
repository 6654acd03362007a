#include "vek/posix_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vek {

void close_checked(UniqueFd& fd, const std::string& what) {
  // POSIX leaves the descriptor closed even when close() fails, so it is never retried.
  if (fd && ::close(fd.release()) != 0 && errno != EINTR) common::throw_errno(what);
}

ReadResult read_up_to(int fd, std::size_t limit, const std::string& what) {
  ReadResult result;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      common::throw_errno(what);
    }
    if (n == 0) return result;
    if (result.bytes.size() + static_cast<std::size_t>(n) > limit) {
      result.bytes.append(buffer, limit - result.bytes.size());
      result.complete = false;
      return result;
    }
    result.bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

void write_all(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      common::throw_errno(what);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void touch(const std::filesystem::path& path) {
  // Never through a link out of the perch, never blocked by a FIFO waiting for a reader.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) {
    // Something already there (a directory, a link, a FIFO) still carries the marker's meaning.
    const int error = errno;
    if (error == EISDIR || error == ELOOP || error == ENXIO) return;
    throw common::system_error(error, "cannot create " + path.string());
  }
  close_checked(fd, "cannot create " + path.string());
}

void remove_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  if (errno == EISDIR && ::rmdir(path.c_str()) == 0) return;
  const int error = errno;
  throw common::system_error(error, "cannot remove " + path.string());
}

}  // namespace vek
