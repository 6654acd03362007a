#include "support/reading/entry_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>

namespace support {

namespace {

// Once statx has said it is not there, every later call goes to fstatat directly.
std::atomic<bool> statx_missing{false};

int flags_for(const char* name) noexcept {
  return AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
}

int with_statx(int directory_fd, const char* name, EntryStatus& status) noexcept {
  struct statx info {};
  if (::statx(directory_fd, name, flags_for(name),
              STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MNT_ID, &info) != 0)
    return errno;
  status.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  status.inode = info.stx_ino;
  status.mode = info.stx_mode;
  status.size = info.stx_size;
  status.has_mount = (info.stx_mask & STATX_MNT_ID) != 0;
  status.mount = info.stx_mnt_id;
  status.mount_root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                      (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return 0;
}

int with_fstatat(int directory_fd, const char* name, EntryStatus& status) noexcept {
  struct stat info {};
  if (::fstatat(directory_fd, name, &info, flags_for(name)) != 0) return errno;
  status = EntryStatus{};
  status.device = info.st_dev;
  status.inode = info.st_ino;
  status.mode = info.st_mode;
  status.size = static_cast<std::uint64_t>(info.st_size);
  return 0;
}

}  // namespace

int entry_status(int directory_fd, const char* name, EntryStatus& status) noexcept {
  if (!statx_missing.load(std::memory_order_relaxed)) {
    const int error = with_statx(directory_fd, name, status);
    // ENOSYS: a kernel before 4.11; EPERM: a seccomp filter that denies the call. A real EPERM
    // would come back from fstatat as well.
    if (error != ENOSYS && error != EPERM) return error;
    const int fallback = with_fstatat(directory_fd, name, status);
    if (fallback == 0) statx_missing.store(true, std::memory_order_relaxed);
    return fallback;
  }
  return with_fstatat(directory_fd, name, status);
}

}  // namespace support
