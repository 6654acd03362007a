// Sandbox homes held by a descriptor from the moment the suite makes them, so that the suite reads
// and removes the directory it made, not whatever the home's path leads to later: a product can
// rename the home, put a link or a copy in its place, or mount something over it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "common/unique_fd.hpp"

namespace support {

// Holds `home`, a directory the suite has just created: an O_PATH descriptor on it and its device
// and inode. Throws std::system_error when it cannot be opened.
void hold_home(const std::filesystem::path& home);

// Forgets a held home (removed, or kept for the developer).
void let_go_of_home(const std::filesystem::path& home) noexcept;

// Opens the directory with `flags` (O_CLOEXEC added): the held one when `directory` is a held home,
// wherever it lies now and whatever its path leads to; else by its path. -1 with errno set.
int open_home(const std::filesystem::path& directory, int flags) noexcept;

// The held home that `path` lies in (lexically), with `path` relative to it; false when none does.
bool find_held_home(const std::filesystem::path& path, std::filesystem::path& home,
                    std::filesystem::path& relative);

// How a held home stands before it is removed.
struct HomeStanding {
  bool held = false;          // false: not a held home, removed by its path as any tree
  bool in_place = false;      // its path still leads to the directory made, not a mount point
  std::string instead;        // when not in place: what its path leads to now, in words
  std::filesystem::path now;  // when not in place: where the held directory is now, if anywhere
};
HomeStanding standing_of(const std::filesystem::path& home) noexcept;

}  // namespace support
