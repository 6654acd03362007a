// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, and the same lookup done component by
// component with openat where openat2 is missing (ENOSYS, kernels before 5.6) or denied (EPERM,
// some container profiles). The lookup by steps is the one walk beneath a home there is: the
// home's own rule for absolute links (support/reading/beneath.hpp) takes it too.
#pragma once

#include <linux/openat2.h>

#include <filesystem>

namespace support {

// Opens `path` below the directory `root_fd` as openat2(root_fd, path, &how) with
// how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS: a link or ".." that leads out of the
// root, an absolute link included, fails with EXDEV. Returns the descriptor, or -1 with errno set
// (openat2's EAGAIN, when a rename raced its lookup, included).
long open_resolved_beneath(int root_fd, const char* path, const open_how& how) noexcept;

// The same lookup by steps, openat2 or not, except that an absolute link whose target lies
// beneath `home` (the root's path as the suite names it, or its canonical path) is followed there
// from the root; one leading elsewhere still fails with EXDEV.
long open_beneath_following_into_home(int root_fd, const std::filesystem::path& home,
                                      const char* path, const open_how& how) noexcept;

}  // namespace support
