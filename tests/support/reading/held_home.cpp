/*
 * Keeps a table of sandbox homes, each path mapped to an open descriptor of its directory and the
 * device and inode seen when it was held. Opening a held home goes through that descriptor, so
 * renaming or replacing what lies at the path cannot redirect it. The standing check compares the
 * path's present entry with the recorded identity. One mutex guards the table, and a home must be
 * held before these lookups find it.
 */
#include "support/reading/held_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "common/above_standard_streams.hpp"
#include "common/file_type.hpp"
#include "common/never_destroyed.hpp"
#include "common/system_error.hpp"
#include "support/reading/entry_status.hpp"

namespace support {

namespace {

// The open descriptor keeps the inode in use, so its number cannot pass to a new directory and
// make a replacement look like the original.
struct Held {
  common::UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
};

struct Registry {
  std::mutex mutex;
  std::map<std::filesystem::path, Held> homes;
};

// Never destroyed: the interruption's clean-up removes homes through it while the process ends,
// after static destructors may have run.
Registry& registry() {
  static common::NeverDestroyed<Registry> instance;
  return instance.get();
}

std::string link_target_of(const std::filesystem::path& link) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(link, error);
  return error ? "(unreadable)" : target.string();
}

// What `path` leads to, in words, as lstat and statx see it.
std::string what_is_at(const std::filesystem::path& path, const struct stat& info,
                       bool mount_root) {
  if (mount_root) return "a mount point";
  if (S_ISLNK(info.st_mode)) return "a link to " + link_target_of(path);
  if (S_ISDIR(info.st_mode)) return "another directory";
  return std::string("a ") +
         std::string(common::short_file_type_name(common::file_type_of(info.st_mode)));
}

}  // namespace

void hold_home(const std::filesystem::path& home) {
  common::UniqueFd fd = common::above_standard_streams(
      common::UniqueFd(::open(home.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  struct stat info {};
  if (!fd.is_open() || ::fstat(fd.get(), &info) != 0) {
    common::throw_errno([&] { return home.string(); });
  }
  Registry& state = registry();
  const std::lock_guard lock(state.mutex);
  // Holding the same path again replaces its entry. Keys compare as paths, without looking at the
  // disk: /tmp/h/ does not find a home held as /tmp/h.
  state.homes.insert_or_assign(home, Held{std::move(fd), info.st_dev, info.st_ino});
}

void let_go_of_home(const std::filesystem::path& home) noexcept {
  Registry& state = registry();
  const std::lock_guard lock(state.mutex);
  state.homes.erase(home);
}

int open_home(const std::filesystem::path& directory, int flags) noexcept {
  {
    Registry& state = registry();
    const std::lock_guard lock(state.mutex);
    // Opened under the lock, so let_go_of_home() cannot drop the descriptor midway. Opening "."
    // gives a new descriptor with the caller's flags, which the held O_PATH one could not serve
    // for reading.
    if (const auto found = state.homes.find(directory); found != state.homes.end())
      return ::openat(found->second.fd.get(), ".", (flags & ~O_NOFOLLOW) | O_CLOEXEC);
  }
  return ::open(directory.c_str(), flags | O_CLOEXEC);
}

bool find_held_home(const std::filesystem::path& path, std::filesystem::path& home,
                    std::filesystem::path& relative) {
  Registry& state = registry();
  const std::lock_guard lock(state.mutex);
  // A held home itself matches with "." as the relative path. If homes were nested, the outer one
  // would win, since it sorts first. Without a match both results stay untouched.
  for (const auto& [held, _] : state.homes) {
    std::filesystem::path inside = path.lexically_relative(held);
    if (inside.empty() || *inside.begin() == "..") continue;
    home = held;
    relative = std::move(inside);
    return true;
  }
  return false;
}

HomeStanding standing_of(const std::filesystem::path& home) noexcept {
  HomeStanding standing;
  try {
    common::UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
    {
      Registry& state = registry();
      const std::lock_guard lock(state.mutex);
      const auto found = state.homes.find(home);
      if (found == state.homes.end()) return standing;
      // A duplicate stays valid after the lock is released, even if the home is let go meanwhile.
      // Should duplicating fail, the identity check still works and only the present location
      // stays unknown.
      fd = common::UniqueFd(::fcntl(found->second.fd.get(), F_DUPFD_CLOEXEC, 3));
      device = found->second.device;
      inode = found->second.inode;
    }
    standing.held = true;
    struct stat info {};
    EntryStatus status;
    const bool there = ::lstat(home.c_str(), &info) == 0;
    const int error = there ? 0 : errno;
    // A directory bind-mounted onto itself keeps its device and inode, so the identity test alone
    // would pass it. Where statx is unavailable this stays false and identity alone decides.
    const bool mount_root =
        there && entry_status(AT_FDCWD, home.c_str(), status) == 0 && status.mount_root;
    if (there && info.st_dev == device && info.st_ino == inode && !mount_root) {
      standing.in_place = true;
      return standing;
    }
    standing.instead = there ? what_is_at(home, info, mount_root)
                       : error == ENOENT
                           ? std::string("nothing")
                           : "what cannot be read: " + std::system_category().message(error);
    // Where the directory made is now, as the kernel names it; gone once its name is.
    std::error_code unreadable;
    const std::filesystem::path now =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), unreadable);
    // The kernel appends " (deleted)" to the name of a removed directory, so such a result is no
    // usable path.
    if (!unreadable && !now.native().ends_with(" (deleted)")) standing.now = now;
  } catch (...) {
    // Out of memory: taken as not in place, so nothing is removed on a guess.
    standing.held = true;
    standing.in_place = false;
  }
  return standing;
}

}  // namespace support
