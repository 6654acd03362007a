/*
 * Keeps, for a simulated power cut, a copy in a shadow directory of each regular file of a home as
 * it stood when last recorded, and can put those contents back. Recording comes from a descriptor,
 * a shared mapping or a walk of the whole home, and ends in record_locked, which names the copy by
 * the file's identity rather than its path. power_cut walks the same tree and rewrites files whose
 * bytes differ from their copy. One mutex covers the copies, since recordings share a single
 * temporary name.
 */
#include "common/durable_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/directory_listing.hpp"
#include "common/system_error.hpp"
#include "target_memory.hpp"

namespace common {

namespace fs = std::filesystem;

namespace {

// Deeper than any home a product lays out; a deeper tree is refused, not walked without end.
constexpr int max_depth = 64;
constexpr std::size_t chunk = 65536;

// The name of a file's durable copy: the same file keeps it across renames; a new file that
// reuses the inode gets another where the file system keeps birth times.
std::string identity_of(int fd, const fs::path& shown_as) {
  // With an empty name and AT_EMPTY_PATH the open file itself is asked, so a rename since the open
  // changes nothing.
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &status) != 0) {
    common::throw_errno([&] { return shown_as.string(); });
  }
  // Device 8:1, inode 42 and a birth time of 100 s and 7 ns give "8.1.42.100.7", or "8.1.42"
  // without a birth time.
  std::string name = std::to_string(status.stx_dev_major) + "." +
                     std::to_string(status.stx_dev_minor) + "." + std::to_string(status.stx_ino);
  // The kernel may leave out a field that was asked for; the returned mask tells whether the birth
  // time was filled in.
  if ((status.stx_mask & STATX_BTIME) != 0) {
    name += "." + std::to_string(status.stx_btime.tv_sec) + "." +
            std::to_string(status.stx_btime.tv_nsec);
  }
  return name;
}

struct stat status_of(int fd, const fs::path& shown_as) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) common::throw_errno([&] { return shown_as.string(); });
  return status;
}

// Reads up to `size` bytes at `offset`; short only at end of file.
std::size_t read_at(int fd, char* buffer, std::size_t size, off_t offset,
                    const fs::path& shown_as) {
  std::size_t done = 0;
  while (done < size) {
    // Positional reads leave the descriptor's own offset alone, so power_cut can compare a copy
    // from its start and then read it from its start again.
    const ssize_t got = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      common::throw_errno([&] { return shown_as.string(); });
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void write_at(int fd, const char* bytes, std::size_t size, off_t offset, const fs::path& shown_as) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote =
        ::pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      common::throw_errno([&] { return shown_as.string(); });
    }
    done += static_cast<std::size_t>(wrote);
  }
}

// Copies `from` whole over `to` (truncated to the copy's length); `limit` bounds the copy.
void copy_whole(int from, int to, std::uint64_t limit, const fs::path& from_name,
                const fs::path& to_name) {
  std::string buffer(chunk, '\0');
  off_t offset = 0;
  for (;;) {
    const std::size_t got = read_at(from, buffer.data(), chunk, offset, from_name);
    if (got == 0) break;
    // Checked before the chunk is written. With a limit of 100000 the first 65536 bytes pass, and
    // 34465 more make 100001 and throw; a file of exactly the limit is copied.
    if (static_cast<std::uint64_t>(offset) + got > limit) {
      throw std::runtime_error(from_name.string() + ": larger than the " + std::to_string(limit) +
                               " bytes the power-cut model keeps of a file");
    }
    write_at(to, buffer.data(), got, offset, to_name);
    offset += static_cast<off_t>(got);
  }
  // Drops the tail when the target was longer: 4 bytes copied over a file of 10 leave 4, not 4 new
  // and 6 old.
  if (::ftruncate(to, offset) != 0) common::throw_errno([&] { return to_name.string(); });
}

// Whether two open files hold the same bytes.
bool same_content(int left, int right, const fs::path& left_name, const fs::path& right_name) {
  std::string left_bytes(chunk, '\0');
  std::string right_bytes(chunk, '\0');
  for (off_t offset = 0;; offset += static_cast<off_t>(chunk)) {
    const std::size_t got = read_at(left, left_bytes.data(), chunk, offset, left_name);
    const std::size_t other = read_at(right, right_bytes.data(), chunk, offset, right_name);
    // read_at is short only at end of file, so unequal counts mean unequal lengths.
    if (got != other || std::memcmp(left_bytes.data(), right_bytes.data(), got) != 0) return false;
    // Both files ended here. When the length is a multiple of the chunk, one more round reads 0
    // bytes from each and ends the loop.
    if (got < chunk) return true;
  }
}

// Calls `visit(directory fd, entry name, path under the home)` for every regular file under the
// directory `fd`, depth first, never following a link nor crossing into another file system.
void walk_regular_files(int fd, const fs::path& relative, const fs::path& home, dev_t device,
                        int depth,
                        const std::function<void(int, const char*, const fs::path&)>& visit) {
  // The home itself is depth 0, so directories up to 64 levels below it are walked and one at
  // level 65 throws.
  if (depth > max_depth) {
    throw std::runtime_error((home / relative).string() + ": deeper than " +
                             std::to_string(max_depth) + " directories");
  }
  // The listing gets a descriptor of its own, while `fd` stays usable for the fstatat and openat
  // below. The two share one read position, so `fd` should be freshly opened, as the callers here
  // do.
  common::DirectoryListing listing(common::UniqueFd(::dup(fd)));
  if (!listing) {
    throw common::system_error(listing.error(), (home / relative).string());
  }
  while (const dirent* entry = listing.next()) {
    const std::string name = entry->d_name;
    struct stat status {};
    // A symbolic link is reported as itself, matches neither branch below and is passed over.
    // ENOENT means the entry went away after it was listed.
    if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      common::throw_errno([&] { return (home / relative / name).string(); });
    }
    if (status.st_dev != device) continue;
    if (S_ISREG(status.st_mode)) {
      visit(fd, name.c_str(), relative / name);
    } else if (S_ISDIR(status.st_mode)) {
      // O_NOFOLLOW still matters after the check above: the name may have become a link in
      // between.
      const common::UniqueFd child(
          ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        if (errno == ENOENT) continue;
        common::throw_errno([&] { return (home / relative / name).string(); });
      }
      walk_regular_files(child.get(), relative / name, home, device, depth + 1, visit);
    }
  }
  // The loop also ends when reading the directory fails; without this a partial walk would pass
  // for a whole one.
  if (listing.error() != 0) throw common::system_error(listing.error(), (home / relative).string());
}

common::UniqueFd open_directory(const fs::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) common::throw_errno([&] { return path.string(); });
  return fd;
}

}  // namespace

// The home is stored with its links resolved, because open_descriptor and sync_mapping compare it
// as a prefix with paths reported by /proc.
DurableFiles::DurableFiles(const fs::path& home, const fs::path& shadow,
                           std::uint64_t max_file_bytes)
    : home_(fs::canonical(home)), shadow_(fs::absolute(shadow)), max_file_bytes_(max_file_bytes) {
  const common::UniqueFd home_fd = open_directory(home_);
  home_device_ = status_of(home_fd.get(), home_).st_dev;
  // Opened only to fail early: the shadow directory must already exist, as it is not created here.
  open_directory(shadow_);
  // Inside the home, the copies would count as the home's own files and be set back with them.
  const fs::path real_shadow = fs::canonical(shadow_);
  // Compares whole path components: for the home /a/b, both /a/b and /a/b/c are refused, while
  // /a/bc is accepted.
  if (std::mismatch(home_.begin(), home_.end(), real_shadow.begin(), real_shadow.end()).first ==
      home_.end()) {
    throw std::invalid_argument(real_shadow.string() +
                                ": the durable copies must be kept outside " + home_.string());
  }
  // What the home holds at the start counts as durable. No lock is taken, as the object is still
  // being built.
  sync_all_locked();
}

// Except during construction, the caller must hold mutex_: two recordings at once would write into
// the same "next". That name cannot clash with a copy's, which starts with a digit.
void DurableFiles::record_locked(int fd, const fs::path& shown_as) {
  const fs::path copy = shadow_ / identity_of(fd, shown_as);
  const fs::path temporary = shadow_ / "next";
  // O_TRUNC clears what an earlier failed copy may have left under this name.
  const common::UniqueFd target(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!target) common::throw_errno([&] { return temporary.string(); });
  copy_whole(fd, target.get(), max_file_bytes_, shown_as, temporary);
  // Whole or not at all: a copy cut short by an error leaves the last durable one in place.
  if (::rename(temporary.c_str(), copy.c_str()) != 0) {
    common::throw_errno([&] { return copy.string(); });
  }
}

void DurableFiles::sync_all_locked() {
  const common::UniqueFd home_fd = open_directory(home_);
  walk_regular_files(home_fd.get(), {}, home_, home_device_, 0,
                     [&](int directory, const char* name, const fs::path& relative) {
                       const common::UniqueFd file(::openat(
                           directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                       if (!file) {
                         if (errno == ENOENT) return;
                         common::throw_errno([&] { return (home_ / relative).string(); });
                       }
                       // The name may have been given to another kind of file since the walk
                       // looked; O_NONBLOCK keeps the open from waiting on a FIFO.
                       if (!S_ISREG(status_of(file.get(), home_ / relative).st_mode)) return;
                       record_locked(file.get(), home_ / relative);
                     });
}

// First of two steps: the caller holds the returned descriptor and passes it to record, which
// copies the content as it is at that later moment. Empty when the descriptor is not on a named
// regular file of the home.
std::optional<OpenedFile> DurableFiles::open_descriptor(pid_t pid, int fd) {
  // Only a file of the home, and one that still has a name: /proc shows where it was opened and
  // marks a removed one; the identity check below keeps the home's file system.
  const std::string target = common::syscall_trap::descriptor_target(pid, fd);
  const std::string prefix = home_.string() + "/";
  // The slash ending the prefix keeps /srv/home2/x from passing as a file of /srv/home.
  if (!target.starts_with(prefix) || target.ends_with(" (deleted)")) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  common::UniqueFd file(::open(link.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) {
    if (errno == ENOENT) return std::nullopt;  // the process or the descriptor went
    common::throw_errno([&] { return target; });
  }
  const struct stat status = status_of(file.get(), target);
  if (!S_ISREG(status.st_mode) || status.st_nlink == 0 || status.st_dev != home_device_) {
    return std::nullopt;
  }
  return OpenedFile{std::move(file)};
}

void DurableFiles::record(const OpenedFile& file) {
  const std::lock_guard lock(mutex_);
  // The path looked up here serves only error messages; the copy's name comes from the descriptor.
  record_locked(file.fd.get(), common::syscall_trap::descriptor_target(::getpid(), file.fd.get()));
}

// Records the whole file behind the shared mapping that contains `address`, not just the mapped
// range. Does nothing if the process is gone or no mapping fits.
void DurableFiles::sync_mapping(pid_t pid, std::uint64_t address) {
  // /proc/PID/maps: "start-end perms offset major:minor inode path".
  const std::string maps_path = "/proc/" + std::to_string(pid) + "/maps";
  std::FILE* maps = std::fopen(maps_path.c_str(), "re");
  if (maps == nullptr) {
    if (errno == ENOENT) return;
    common::throw_errno([&] { return maps_path; });
  }
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(maps, &std::fclose);
  char line[PATH_MAX + 256];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long start = 0, end = 0, inode = 0;
    char permissions[8] = {};
    int path_at = 0;
    // The starred fields and %n do not count towards the result, so 4 means start, end,
    // permissions and inode were read. %n leaves path_at at the first character of the path.
    if (std::sscanf(line, "%llx-%llx %7s %*s %*s %llu %n", &start, &end, permissions, &inode,
                    &path_at) < 4) {
      continue;
    }
    // The end is exclusive: 1000-3000 (hex) holds 2fff but not 3000.
    if (address < start || address >= end) continue;
    std::string path = line + path_at;
    if (!path.empty() && path.back() == '\n') path.pop_back();
    // Writes to a private mapping ('p') never reach the file, and inode 0 means no file is mapped.
    if (permissions[3] != 's' || inode == 0 || !path.starts_with(home_.string() + "/")) return;
    const common::UniqueFd file(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) return;  // renamed or removed since: no name to restore under
    const struct stat status = status_of(file.get(), path);
    // The path may by now name a different file; the inode from the maps line must match before it
    // is recorded.
    if (!S_ISREG(status.st_mode) || status.st_ino != inode || status.st_dev != home_device_) {
      return;
    }
    const std::lock_guard lock(mutex_);
    record_locked(file.get(), path);
    return;
  }
}

void DurableFiles::sync_all() {
  const std::lock_guard lock(mutex_);
  sync_all_locked();
}

// Rewrites files in place, so their identities and any open descriptors stay valid. Names are left
// as they are: renames and removals are not undone. Returns only the files it changed, with sizes
// before and after; one recorded at 10 bytes and since grown to 25 is listed as 25 and 10.
std::vector<SetBack> DurableFiles::power_cut() {
  const std::lock_guard lock(mutex_);
  std::vector<SetBack> set_back;
  const common::UniqueFd home_fd = open_directory(home_);
  walk_regular_files(
      home_fd.get(), {}, home_, home_device_, 0,
      [&](int directory, const char* name, const fs::path& relative) {
        const fs::path shown_as = home_ / relative;
        const common::UniqueFd file(
            ::openat(directory, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!file) common::throw_errno([&] { return shown_as.string(); });
        const struct stat status = status_of(file.get(), shown_as);
        if (!S_ISREG(status.st_mode)) return;
        // Taken before any truncation or copy below changes the size.
        const auto size_before = static_cast<std::uint64_t>(status.st_size);
        const fs::path copy = shadow_ / identity_of(file.get(), shown_as);
        const common::UniqueFd durable(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
        if (!durable && errno != ENOENT) common::throw_errno([&] { return copy.string(); });
        if (!durable) {
          // Created and never synced.
          if (size_before == 0) return;
          if (::ftruncate(file.get(), 0) != 0) {
            common::throw_errno([&] { return shown_as.string(); });
          }
          set_back.push_back({relative, size_before, 0});
          return;
        }
        // Files that already match are neither written nor listed.
        if (same_content(file.get(), durable.get(), shown_as, copy)) return;
        copy_whole(durable.get(), file.get(), max_file_bytes_, copy, shown_as);
        set_back.push_back({relative, size_before,
                            static_cast<std::uint64_t>(status_of(file.get(), shown_as).st_size)});
      });
  return set_back;
}

}  // namespace common
