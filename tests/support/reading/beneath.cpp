#include "support/reading/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/system_error.hpp"
#include "common/unique_fd.hpp"
#include "support/reading/held_home.hpp"
#include "support/reading/resolve_beneath.hpp"

namespace support {

namespace {

constexpr int max_links = 40;  // as the kernel's own lookup

// openat2's lookup, or its component-by-component stand-in where the call is missing.
long open_beneath_by_kernel(int root, const std::filesystem::path& relative, std::uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = open_resolved_beneath(root, relative.c_str(), how);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) return fd;  // EAGAIN: a rename raced
  }
}

// `target` relative to the home when it lies beneath it, else nothing.
std::optional<std::filesystem::path> inside_home(const std::filesystem::path& target,
                                                 const std::filesystem::path& home) {
  const std::filesystem::path normal = target.lexically_normal();
  std::error_code ignored;
  for (const std::filesystem::path& base :
       {home.lexically_normal(), std::filesystem::canonical(home, ignored)}) {
    if (base.empty()) continue;
    const std::filesystem::path relative = normal.lexically_relative(base);
    if (!relative.empty() && *relative.begin() != "..") return relative;
  }
  return std::nullopt;
}

// The directory `names` leads to from `root`, opened O_PATH, no link followed; -1 with errno.
int open_directory_path(int root, const std::vector<std::string>& names) {
  common::UniqueFd current(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& name : names) {
    if (!current.is_open()) break;
    current = common::UniqueFd(
        ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current.is_open() ? current.release() : -1;
}

std::string link_target(int link) {
  std::array<char, 4096> buffer{};
  const ssize_t length = ::readlinkat(link, "", buffer.data(), buffer.size());
  if (length < 0) return {};
  if (static_cast<std::size_t>(length) == buffer.size()) {
    errno = ENAMETOOLONG;
    return {};
  }
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// One component at a time, from `root`: the directories passed are kept as names, so ".." is
// a step back along them (never above the home) rather than the kernel's "..".
long open_beneath_by_steps(int root, const std::filesystem::path& home,
                           const std::filesystem::path& relative, std::uint64_t flags) {
  std::deque<std::string> pending;
  for (const auto& part : relative)
    pending.push_back(part.native());
  std::vector<std::string> passed;
  common::UniqueFd current(open_directory_path(root, passed));
  int links = 0;
  std::string last = ".";
  while (!pending.empty()) {
    if (!current.is_open()) return -1;
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (passed.empty()) {
        errno = EXDEV;
        return -1;
      }
      passed.pop_back();
      current = common::UniqueFd(open_directory_path(root, passed));
      continue;
    }
    const common::UniqueFd entry(
        ::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.is_open()) return -1;
    struct stat info {};
    if (::fstat(entry.get(), &info) != 0) return -1;
    if (S_ISLNK(info.st_mode)) {
      if (++links > max_links) {
        errno = ELOOP;
        return -1;
      }
      const std::string target = link_target(entry.get());
      if (target.empty()) return -1;
      std::filesystem::path rest(target);
      if (rest.is_absolute()) {
        const std::optional<std::filesystem::path> inside = inside_home(rest, home);
        if (!inside) {
          errno = EXDEV;
          return -1;
        }
        rest = *inside;
        passed.clear();
        current = common::UniqueFd(open_directory_path(root, passed));
      }
      std::vector<std::string> parts;
      for (const auto& part : rest)
        parts.push_back(part.native());
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    if (pending.empty()) {
      last = name;
      break;
    }
    if (!S_ISDIR(info.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    passed.push_back(name);
    current = common::UniqueFd(
        ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!current.is_open()) return -1;
  // The last step opens what was found, still refusing a link that a racing process put there.
  const int fd =
      ::openat(current.get(), last.c_str(), static_cast<int>(flags) | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

}  // namespace

int open_resolving_beneath(int root, const std::filesystem::path& home,
                           const std::filesystem::path& relative, std::uint64_t flags) {
  long fd = open_beneath_by_kernel(root, relative, flags);
  // The kernel refuses every absolute link; one that stays in the home is followed step by step.
  if (fd < 0 && errno == EXDEV) fd = open_beneath_by_steps(root, home, relative, flags);
  return static_cast<int>(fd);
}

std::string beneath_error_text(int error) {
  if (error == EXDEV) return "a link leads out of the sandbox home, not followed";
  return common::error_text(error);
}

common::UniqueFd open_parent_resolving_beneath(const std::filesystem::path& home,
                                               const std::filesystem::path& path) {
  const std::filesystem::path relative = path.is_absolute() ? path.lexically_relative(home) : path;
  if (relative.empty() || *relative.begin() == "..") {
    throw std::runtime_error((home / relative).string() + ": not inside the sandbox home " +
                             home.string());
  }
  common::UniqueFd root(open_home(home, O_PATH | O_DIRECTORY));
  if (!root.is_open()) {
    const int error = errno;  // before the message's allocations can change it
    throw std::runtime_error(home.string() + ": " + beneath_error_text(error));
  }
  const std::filesystem::path parent = relative.parent_path();
  if (parent.empty()) return root;
  common::UniqueFd directory(
      open_resolving_beneath(root.get(), home, parent, O_PATH | O_DIRECTORY));
  if (!directory.is_open()) {
    const int error = errno;
    throw std::runtime_error((home / parent).string() + ": " + beneath_error_text(error));
  }
  return directory;
}

std::filesystem::path path_of_descriptor(int fd) {
  std::error_code error;
  std::filesystem::path named =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  if (error) throw std::system_error(error, "/proc/self/fd/" + std::to_string(fd));
  return named;
}

}  // namespace support
