/*
 * Opens paths below a sandbox home under openat2's rules, with the kernel refusing a lookup that
 * leaves the home. A lookup refused with EXDEV gets a second, stepwise attempt that knows the
 * home's own path. Opening a parent directory goes through the same lookup, starting from a
 * descriptor of the home, and turns a failure into an exception with the path and the reason.
 */
#include "support/reading/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/system_error.hpp"
#include "common/unique_fd.hpp"
#include "support/reading/held_home.hpp"
#include "support/reading/resolve_beneath.hpp"

namespace support {

int open_resolving_beneath(int root, const std::filesystem::path& home,
                           const std::filesystem::path& relative, std::uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // Magic links, such as the entries of /proc/self/fd, jump straight to an object without walking
  // a path, so they are refused too.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  do {
    fd = open_resolved_beneath(root, relative.c_str(), how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));  // EAGAIN: a rename raced
  // The kernel refuses every absolute link; one that stays in the home is followed by the same
  // lookup done step by step.
  if (fd < 0 && errno == EXDEV)
    fd = open_beneath_following_into_home(root, home, relative.c_str(), how);
  return static_cast<int>(fd);
}

std::string beneath_error_text(int error) {
  if (error == EXDEV) return "a link leads out of the sandbox home, not followed";
  return common::error_text(error);
}

common::UniqueFd open_parent_resolving_beneath(const std::filesystem::path& home,
                                               const std::filesystem::path& path) {
  // Compares names only: with home /tmp/h, /tmp/h/a/b becomes a/b, while /tmp/x becomes ../x and
  // is refused below. A ".." further in, as in a/../../x, is left to the lookup, which refuses it
  // with EXDEV.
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
  // The last name is never looked up, so it may be missing or a link.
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
