// Whole-file steps of the fixtures and scenarios, and presence by metadata. Each fails the
// calling test with the path and the system's description instead of returning an error.
#pragma once

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace support {

// Whole-file write: created or truncated, every byte written.
void write_file(const std::filesystem::path& path, std::string_view bytes,
                std::source_location where = std::source_location::current());

// Whole-file read as raw bytes, of a file the suite wrote itself.
std::string read_file(const std::filesystem::path& path,
                      std::source_location where = std::source_location::current());

// Whole-file read of something the product may have left at `path` (inside `home`, absolute or
// relative to it): no link is followed out of `home`, a FIFO, socket or device fails the test at
// once with the path and its type, and a file past common::default_read_bound fails instead of
// being taken in.
std::string read_product_file(const std::filesystem::path& home, const std::filesystem::path& path,
                              std::source_location where = std::source_location::current());

// Presence by file-system metadata, following links: a dangling link is absent, a directory is
// present. Only metadata is read, so a link to a FIFO never blocks. Absent means "no such file"
// and nothing else: any other error (a perch made unreadable, a loop of links, a file where a
// directory was) says nothing of what is there, and throws std::system_error whose what() is
// "PATH: <the system's description>". The one rule for a marker (.has-messages, .idle-ready),
// for the scenarios and the explorer alike.
bool entry_present(const std::filesystem::path& path);

// entry_present(), failing the calling test with its error instead.
bool is_present(const std::filesystem::path& path,
                std::source_location where = std::source_location::current());

}  // namespace support
