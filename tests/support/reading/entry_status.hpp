// What one directory entry is, without following it: statx where the kernel offers it (it also
// names the entry's mount), fstatat where statx is missing or denied (older kernels, seccomp
// profiles of some container runtimes).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace support {

struct EntryStatus {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint32_t mode = 0;  // type and permission bits, as st_mode
  std::uint64_t size = 0;
  bool has_mount = false;  // `mount` is known
  std::uint64_t mount = 0;
  bool mount_root = false;  // known to be the root of a mount
};

// The entry `name` in the directory `directory_fd`, or the directory itself for "". Returns 0 or
// the errno value of the call that failed.
int entry_status(int directory_fd, const char* name, EntryStatus& status) noexcept;

}  // namespace support
