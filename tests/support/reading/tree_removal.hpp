// Removal of a directory tree that a product may have left in any state.
#pragma once

#include <filesystem>

namespace support {

// Removes `root` and everything below it. A symbolic link is removed itself and never followed,
// so targets outside the tree survive; directories left without owner permissions are granted
// them before they are emptied; a mount point inside the tree (another device or mount) is left
// in place with its contents. Any depth is removed with a bounded number of open descriptors.
// Whatever stays behind is reported on standard error with its path; nothing is thrown. Safe to
// call from any thread, including the interruption watcher. A held home (held_home.hpp) is
// removed only while its path still leads to the directory made and is no mount point; else what
// is there instead, and where the home is now, are reported and nothing is touched. Returns true
// when `root` is gone, or is a held home that was reported so.
bool remove_tree(const std::filesystem::path& root) noexcept;

// For tests of the race between the look at a directory whose permissions the removal widens and
// the change: when set, called in that window with the directory's parent and name. Not for
// concurrent removals.
using PermissionChangeSeam = void (*)(int parent_fd, const char* name);
void set_permission_change_seam(PermissionChangeSeam seam) noexcept;

}  // namespace support
