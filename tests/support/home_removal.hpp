// Removing the sandbox homes that tests release: at once, or on a thread of their own while the
// next tests run (remove_released_homes_in_background, in sandbox.hpp).
#pragma once

#include <filesystem>

namespace support {

// Removes the recorded sandbox home `path` and forgets it: at once, or later on the removal
// thread when the program asked for that. Whatever stays behind is named on standard error.
void remove_released_home(const std::filesystem::path& path) noexcept;

}  // namespace support
