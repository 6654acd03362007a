#include "support/reading/resolve_beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"

namespace support {

namespace {

// As the kernel bounds links followed in one lookup.
constexpr int max_links = 40;

// Goes from false to true only. Relaxed order is enough because no other data depends on it:
// threads that race merely repeat the call.
std::atomic<bool> openat2_missing{false};

long fail(int error) noexcept {
  errno = error;
  return -1;
}

// Puts the parts ahead of what is pending, in their own order: with c pending, the target ../b
// gives "..", b, c. Empty parts from a leading or doubled slash are skipped by the caller.
void push_components(std::deque<std::string>& pending, std::string_view path) {
  std::deque<std::string> components;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    components.emplace_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  pending.insert(pending.begin(), components.begin(), components.end());
}

// `target` relative to the home when it lies beneath it, as the suite names the home or as its
// canonical path; else nothing.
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

// The one lookup by steps: each directory entered is held open, so ".." steps back along them
// (never above the root) rather than taking the kernel's "..". An absolute link is refused, as
// openat2 refuses it, unless `home` (the root's path) is given and it lies beneath it: then the
// lookup goes on from the root.
long open_component_by_component(int root_fd, std::string_view path, const open_how& how,
                                 const std::filesystem::path* home) {
  const int flags = static_cast<int>(how.flags);
  std::vector<common::UniqueFd> below;  // the directories entered, the root's excluded
  const auto here = [&] { return below.empty() ? root_fd : below.back().get(); };
  std::deque<std::string> pending;
  push_components(pending, path);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (below.empty()) return fail(EXDEV);
      below.pop_back();
      continue;
    }
    const bool last = pending.empty();
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(here(), name.c_str(), target, sizeof target);
    if (length >= 0 && !(last && (flags & O_NOFOLLOW) != 0)) {
      if (++links > max_links) return fail(ELOOP);
      if (length == 0) return fail(EXDEV);
      if (static_cast<std::size_t>(length) == sizeof target) return fail(ENAMETOOLONG);  // cut
      const std::string_view text(target, static_cast<std::size_t>(length));
      if (text.front() != '/') {
        push_components(pending, text);
        continue;
      }
      if (home == nullptr) return fail(EXDEV);
      const std::optional<std::filesystem::path> inside = inside_home(text, *home);
      if (!inside) return fail(EXDEV);
      below.clear();
      push_components(pending, inside->native());
      continue;
    }
    if (length < 0 && errno != EINVAL && !(errno == ENOENT && last && (flags & O_CREAT) != 0))
      return -1;
    // O_NOFOLLOW throughout: a name that became a link since it was read is read again, as a
    // link, and counts toward the bound on links.
    const auto became_link = [&] {
      pending.push_front(name);
      return ++links > max_links;
    };
    if (last) {
      common::UniqueFd fd(::openat(here(), name.c_str(), flags | O_NOFOLLOW, how.mode));
      if (!fd.is_open()) {
        if (errno != ELOOP || (flags & O_NOFOLLOW) != 0) return -1;
        if (became_link()) return fail(ELOOP);
        continue;
      }
      struct stat info {};
      if ((flags & (O_PATH | O_NOFOLLOW)) == O_PATH && ::fstat(fd.get(), &info) == 0 &&
          S_ISLNK(info.st_mode)) {
        if (became_link()) return fail(ELOOP);
        continue;
      }
      return fd.release();
    }
    common::UniqueFd next(
        ::openat(here(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.is_open()) {
      if (errno != ELOOP) return -1;
      if (became_link()) return fail(ELOOP);
      continue;
    }
    below.push_back(std::move(next));
  }
  return ::openat(here(), ".", flags, how.mode);
}

// Whether openat2 is there to be used; EPERM may also be the call's own answer, so it is asked
// once more with nothing that it could refuse.
bool openat2_available(int root_fd, int error) noexcept {
  if (error == EPERM) {
    open_how probe{};
    probe.flags = O_PATH | O_CLOEXEC;
    probe.resolve = RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, root_fd, ".", &probe, sizeof probe);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return true;
    }
    error = errno;
  }
  if (error != ENOSYS && error != EPERM) return true;
  openat2_missing.store(true, std::memory_order_relaxed);
  return false;
}

}  // namespace

long open_resolved_beneath(int root_fd, const char* path, const open_how& how) noexcept {
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    const long fd = ::syscall(SYS_openat2, root_fd, path, &how, sizeof how);
    if (fd >= 0) return fd;
    const int error = errno;
    if ((error != ENOSYS && error != EPERM) || openat2_available(root_fd, error))
      return fail(error);
  }
  try {
    return open_component_by_component(root_fd, path, how, nullptr);
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM);
  }
}

long open_beneath_following_into_home(int root_fd, const std::filesystem::path& home,
                                      const char* path, const open_how& how) noexcept {
  try {
    return open_component_by_component(root_fd, path, how, &home);
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM);
  }
}

}  // namespace support
