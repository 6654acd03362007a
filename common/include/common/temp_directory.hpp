// Where temporary files go, found as mktemp finds it.
#pragma once

#include <filesystem>

namespace common {

// $TMPDIR when it is set and not empty, else /tmp. Throws std::system_error when that is missing
// or no directory; what() names the variable and the path:
// "temporary directory TMPDIR=/gone: No such file or directory".
std::filesystem::path temp_directory();

}  // namespace common
