// Removal of a directory tree that a product may have left in any state.
#pragma once

#include <filesystem>

namespace hook_chain {

// Removes `root` and everything below it, ignoring every error. A symbolic link is removed
// itself and never followed, so targets outside the tree survive; directories left without
// owner permissions are granted them before they are emptied. Safe to call from any thread,
// including the interruption watcher.
void remove_tree(const std::filesystem::path& root) noexcept;

}  // namespace hook_chain
