// Files in vek's data directory that another process can replace at any moment: each is opened
// relative to a directory already opened, never through a link, never blocking (a FIFO in the
// place of a file), accepted only as a regular file, and read up to a size bound.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "vek/posix_io.hpp"

namespace vek {

// Opens the directory `name` in `dir_fd` (or the path itself when dir_fd is AT_FDCWD and `name`
// is absolute) without following a link in its last component. Nothing when it does not
// exist; throws naming `shown` when it is something else than a directory.
std::optional<UniqueFd> open_directory_at(int dir_fd, const std::filesystem::path& name,
                                          const std::filesystem::path& shown);

// The data directory itself, which may well be reached through a link the user set up.
std::optional<UniqueFd> open_data_directory(const std::filesystem::path& path);

struct UntrustedFile {
  std::string bytes;
  struct stat info {};
};

// The whole regular file `name` in `dir_fd`; nothing when it does not exist. Throws with a
// one-line reason naming `shown` for a link, a directory, a FIFO or any other non-regular
// file, a file larger than `limit` bytes, or a read error.
std::optional<UntrustedFile> read_untrusted_file(int dir_fd, const std::string& name,
                                                 std::size_t limit,
                                                 const std::filesystem::path& shown);

// Whether `name` in `dir_fd` is a regular file, without following a link.
bool is_regular_file_at(int dir_fd, const std::string& name);

}  // namespace vek
