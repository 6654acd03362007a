// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, and the same lookup done component by
// component with openat where openat2 is missing (ENOSYS, kernels before 5.6) or denied (EPERM,
// some container profiles).
#pragma once

#include <linux/openat2.h>

namespace support {

// Opens `path` below the directory `root_fd` as openat2(root_fd, path, &how) with
// how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS: a link or ".." that leads out of the
// root, an absolute link included, fails with EXDEV. Returns the descriptor, or -1 with errno set
// (openat2's EAGAIN, when a rename raced its lookup, included).
long open_resolved_beneath(int root_fd, const char* path, const open_how& how) noexcept;

}  // namespace support
