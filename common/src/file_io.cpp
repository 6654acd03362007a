/*
 * Reads a whole regular file into a string under a size limit, and writes a whole string to a
 * file. The path-based read opens the file and hands the descriptor to the descriptor-based one,
 * which checks kind and size before and during the read. Refusals by kind, link or size throw
 * NotReadable; failed system calls throw a system error carrying the path.
 */
#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/system_error.hpp"
#include "common/unique_fd.hpp"

namespace common {

namespace {

// `error` is taken by value at the call, before the path's text is built.
[[noreturn]] void throw_system_error(int error, const std::filesystem::path& path) {
  common::throw_error(error, path.string());
}

}  // namespace

std::string read_whole_file(const std::filesystem::path& path, ReadOptions options) {
  // O_NONBLOCK lets the open of a FIFO return without waiting for a writer, so the kind check can
  // refuse it.
  const int flags =
      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (options.follow_link ? 0 : O_NOFOLLOW);
  common::UniqueFd file(::open(path.c_str(), flags));
  if (!file.is_open()) {
    // Saved at once, because the stat and string building below may change errno.
    const int error = errno;
    if (error == ELOOP && !options.follow_link)
      throw NotReadable(path.string() + ": is a symbolic link, not followed");
    struct stat info {};
    // A socket cannot be opened at all; say what it is rather than "No such device".
    if (error == ENXIO && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      throw NotReadable(path.string() + ": is a " +
                        std::string(file_type_name(file_type_of(info.st_mode))) +
                        ", not a regular file");
    }
    throw_system_error(error, path);
  }
  return read_whole_open_file(file.get(), path, options.max_bytes);
}

// Reads from the descriptor's current position and leaves it open for the caller.
std::string read_whole_open_file(int fd, const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw_system_error(errno, path);
  if (S_ISDIR(info.st_mode)) throw_system_error(EISDIR, path);
  if (!S_ISREG(info.st_mode)) {
    throw NotReadable(path.string() + ": is a " +
                      std::string(file_type_name(file_type_of(info.st_mode))) +
                      ", not a regular file");
  }
  const auto too_large = [&] {
    return NotReadable(path.string() + ": larger than " + std::to_string(max_bytes) +
                       " bytes, not read");
  };
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) throw too_large();
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_system_error(errno, path);
    }
    if (got == 0) return bytes;
    // Needed besides the size check above, as a file can grow while being read. `bytes` never
    // exceeds the limit, so the subtraction cannot wrap: with 90 of 100 held, 11 more throw.
    if (static_cast<std::size_t>(got) > max_bytes - bytes.size()) throw too_large();
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// The old content is dropped at the open, so an error part-way leaves only what was written so
// far.
void write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  common::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
  if (!file.is_open()) throw_system_error(errno, path);
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_system_error(errno, path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // close() is where some file systems first report a failed write.
  if (::close(file.release()) != 0) throw_system_error(errno, path);
}

}  // namespace common
