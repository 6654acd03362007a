// Whole-file reads and writes, and presence by metadata.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/unique_fd.hpp"
#include "harness/check.hpp"
#include "sandbox.hpp"
#include "system_error_text.hpp"

namespace hook_chain {

namespace {

[[noreturn]] void fail_on(const std::filesystem::path& path, int error,
                          std::source_location where) {
  harness::fail(path.string() + ": " + system_error_text(error), where);
}

}  // namespace

void write_file(const std::filesystem::path& path, std::string_view bytes,
                std::source_location where) {
  posix::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.is_open()) fail_on(path, errno, where);
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail_on(path, errno, where);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // close() is where some file systems first report a failed write.
  if (::close(file.release()) != 0) fail_on(path, errno, where);
}

std::string read_file(const std::filesystem::path& path, std::source_location where) {
  posix::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) fail_on(path, errno, where);
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_on(path, errno, where);
    }
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

bool is_present(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace hook_chain
