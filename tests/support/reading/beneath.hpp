// Resolving a path beneath the sandbox home as the kernel's RESOLVE_BENEATH does, except that an
// absolute link whose target lies in the home is followed there: a product that links a file to
// one beside it by absolute path keeps it inside the home, and only what leads out is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/unique_fd.hpp"

namespace support {

// Opens `relative` beneath `root` (a descriptor of the home directory, whose path is `home`) with
// `flags` (O_CLOEXEC added); the result is a descriptor, or -1 with errno set: EXDEV when a link
// or ".." leads out of the home, ELOOP past 40 links. An absolute link target counts as inside
// when it lies beneath `home` as the suite names it, or beneath the home's canonical path.
int open_resolving_beneath(int root, const std::filesystem::path& home,
                           const std::filesystem::path& relative, std::uint64_t flags);

// What a failure of open_resolving_beneath() means, for a message after the path.
std::string beneath_error_text(int error);

// The directory that holds `path` (absolute inside `home`, or relative to it), opened O_PATH
// beneath `home`; `home` itself when `path` lies directly in it. Throws std::runtime_error with
// the directory's path and why.
common::UniqueFd open_parent_resolving_beneath(const std::filesystem::path& home,
                                               const std::filesystem::path& path);

// The path the kernel gives an open descriptor: for a directory reached beneath the home, a path
// without links, for a library (SQLite) that takes nothing but a path. Throws std::system_error.
std::filesystem::path path_of_descriptor(int fd);

}  // namespace support
