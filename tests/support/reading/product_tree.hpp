// Opening what a product left in a sandbox home: never blocking, never following a link out of
// the home. The product may have put a FIFO, a socket or a link to anywhere in place of a file.
#pragma once

#include <filesystem>
#include <source_location>
#include <string_view>

#include "common/unique_fd.hpp"

namespace support {

// Opens `path` (relative to `home`, or absolute and lexically inside it) with `flags` |
// O_NONBLOCK | O_CLOEXEC, resolving every component beneath `home`: a link inside the home is
// followed, one that leads out of it fails the test.
// Any other failure fails the test with `context`, the path and the system's description.
common::UniqueFd open_beneath(const std::filesystem::path& home, const std::filesystem::path& path,
                              int flags, std::string_view context = {},
                              std::source_location where = std::source_location::current());

}  // namespace support
