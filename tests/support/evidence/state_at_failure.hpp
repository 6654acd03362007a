// What a failed test's sandbox home holds when the test fails: its entries and the rows of each
// spool in it, as report lines.
#pragma once

#include <filesystem>
#include <string>

namespace support {

// "state at failure: sandbox home <path> (kept|removed after this report)", then the entries
// and each spool.db's rows, indented. Reads without following a link out of the home, without
// changing anything, bounded. Never throws: a step that fails reads as one line.
std::string describe_state_at_failure(const std::filesystem::path& home, bool kept) noexcept;

}  // namespace support
