/*
 * Reads another process's memory, descriptor links and descriptor flags through its files in
 * /proc. Both memory readers go through open_memory, and every descriptor opened here is closed on
 * return. A process that is gone or unreadable gives an empty result, not an exception; only
 * read_target_string also tells why.
 */
#include "target_memory.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.hpp"

namespace common::syscall_trap {

namespace {

constexpr std::uint64_t page_size = 4096;

common::UniqueFd open_memory(pid_t pid, int& error) {
  const std::string path = "/proc/" + std::to_string(pid) + "/mem";
  common::UniqueFd memory(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!memory) error = errno;
  return memory;
}

}  // namespace

std::optional<std::string> read_target_string(pid_t pid, std::uint64_t address,
                                              std::size_t max_bytes, int& error) {
  const common::UniqueFd memory = open_memory(pid, error);
  if (!memory) return std::nullopt;
  std::string text;
  // Page by page: the string may end right before an unmapped page.
  while (text.size() < max_bytes) {
    // Bytes left up to the next page boundary: at address 0x1ff0 that is 4096 - 4080 = 16, and the
    // next round starts aligned at 0x2000.
    const std::size_t in_page = page_size - (address % page_size);
    char buffer[page_size];
    const std::size_t wanted = std::min(in_page, max_bytes - text.size());
    const ssize_t got = ::pread(memory.get(), buffer, wanted, static_cast<off_t>(address));
    if (got <= 0) {
      // A read of 0 bytes sets no errno, so it is reported as EFAULT.
      error = got < 0 ? errno : EFAULT;
      return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(got);
    if (const void* end = std::memchr(buffer, '\0', size)) {
      text.append(buffer, static_cast<std::size_t>(static_cast<const char*>(end) - buffer));
      return text;
    }
    text.append(buffer, size);
    // Advancing by what was read, not what was wanted, lets a short read simply continue.
    address += size;
  }
  return text;
}

std::optional<std::string> read_target_bytes(pid_t pid, std::uint64_t address, std::size_t size) {
  int error = 0;
  const common::UniqueFd memory = open_memory(pid, error);
  if (!memory) return std::nullopt;
  std::string bytes(size, '\0');
  const ssize_t got = ::pread(memory.get(), bytes.data(), size, static_cast<off_t>(address));
  // A partial read counts as failure, so callers never see the zero filling.
  if (got != static_cast<ssize_t>(size)) return std::nullopt;
  return bytes;
}

std::string descriptor_target(pid_t pid, int fd) {
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  const ssize_t got = ::readlink(link.c_str(), target, sizeof target);
  if (got <= 0) return {};
  // readlink writes no NUL, so the length must come from its result.
  return std::string(target, static_cast<std::size_t>(got));
}

std::optional<int> descriptor_flags(pid_t pid, int fd) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd);
  const common::UniqueFd info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!info) return std::nullopt;
  char buffer[512];
  // One byte is kept free for the NUL that strstr needs.
  const ssize_t got = ::read(info.get(), buffer, sizeof buffer - 1);
  if (got <= 0) return std::nullopt;
  buffer[got] = '\0';
  const char* flags = std::strstr(buffer, "flags:");
  if (flags == nullptr) return std::nullopt;
  // The kernel prints the flags in octal: "flags:" is skipped by the 6, the tab by strtol, and
  // 0100002 gives 32770.
  return static_cast<int>(std::strtol(flags + 6, nullptr, 8));
}

}  // namespace common::syscall_trap
