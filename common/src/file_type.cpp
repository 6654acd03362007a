/*
 * Sorts a file mode into a FileType and gives each type a long name for messages or a short one.
 */
#include "common/file_type.hpp"

#include <sys/stat.h>

namespace common {

FileType file_type_of(unsigned mode) noexcept {
  // Only the type bits count: octal 100644 and 100600 both give a regular file.
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileType::regular;
    case S_IFDIR:
      return FileType::directory;
    case S_IFLNK:
      return FileType::symlink;
    case S_IFIFO:
      return FileType::fifo;
    case S_IFSOCK:
      return FileType::socket;
    case S_IFCHR:
      return FileType::character_device;
    case S_IFBLK:
      return FileType::block_device;
    default:
      return FileType::other;
  }
}

std::string_view file_type_name(FileType type) noexcept {
  switch (type) {
    case FileType::regular:
      return "regular file";
    case FileType::symlink:
      return "symbolic link";
    case FileType::other:
      return "file of unknown type";
    // The remaining types read the same in both forms, so their names are kept only in the short
    // list.
    default:
      return short_file_type_name(type);
  }
}

std::string_view short_file_type_name(FileType type) noexcept {
  switch (type) {
    case FileType::regular:
      return "file";
    case FileType::directory:
      return "directory";
    case FileType::symlink:
      return "link";
    case FileType::fifo:
      return "FIFO";
    case FileType::socket:
      return "socket";
    case FileType::character_device:
      return "character device";
    case FileType::block_device:
      return "block device";
    // Leaves the switch for the final return, which also answers a value outside the enumerators.
    case FileType::other:
      break;
  }
  return "other";
}

}  // namespace common
