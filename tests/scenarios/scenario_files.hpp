// File-system steps of the scenarios that the sandbox fixtures do not cover. Each fails the
// calling test (with the system's own description) instead of returning an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>

namespace scenarios {

// Nanoseconds since 1970-01-01 00:00:00 UTC need more than 64 bits to be safe for all time.
__extension__ using NanosecondCount = unsigned __int128;

// The wall clock as a whole number of nanoseconds since the epoch; fails the test when the clock
// reads earlier than the epoch.
NanosecondCount wall_clock_nanoseconds(
    std::source_location where = std::source_location::current());

// The name of an inbox message file written at `written_at`: the full nanosecond count in decimal
// followed by "-99999.msg".
std::string inbox_message_file_name(NanosecondCount written_at);

// The whole file at `path` (inside `home`), left by the product, as text; fails the test when it
// cannot be read (it is not a regular file, a link leads out of the home, it is past the read
// bound) or is not well-formed UTF-8, so a garbled file never reaches a content check.
std::string read_utf8_file(const std::filesystem::path& home, const std::filesystem::path& path,
                           std::source_location where = std::source_location::current());

// The number of entries a listing of the directory at `path` (inside `home`) yields, "." and ".."
// excluded; no link out of the home is followed. An entry that the listing reports with an error
// counts as an entry.
std::uint64_t count_directory_entries(const std::filesystem::path& home,
                                      const std::filesystem::path& directory,
                                      std::source_location where = std::source_location::current());

}  // namespace scenarios
