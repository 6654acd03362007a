// What kind of file-system entry a path names, and the words reports use for each kind: one
// vocabulary for every reader of what a program left behind.
#pragma once

#include <string_view>

namespace common {

enum class FileType {
  regular,
  directory,
  symlink,
  fifo,
  socket,
  character_device,
  block_device,
  other
};

// The kind that the type bits of a st_mode give.
FileType file_type_of(unsigned mode) noexcept;

// "regular file", "directory", "symbolic link", "FIFO", "socket", "character device",
// "block device" or "file of unknown type": what an error says a path is ("is a FIFO").
std::string_view file_type_name(FileType type) noexcept;

// The short words of a listing line: "file", "directory", "link", "FIFO", "socket",
// "character device", "block device" or "other".
std::string_view short_file_type_name(FileType type) noexcept;

}  // namespace common
