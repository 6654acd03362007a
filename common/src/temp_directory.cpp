/*
 * Chooses the directory for temporary files, TMPDIR or else /tmp, and returns it only if it exists
 * and is a directory. Otherwise it throws a system_error whose text tells where the path came
 * from; a bad TMPDIR does not fall back to /tmp.
 */
#include "common/temp_directory.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/system_error.hpp"

namespace common {

std::filesystem::path temp_directory() {
  const char* const value = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, as mktemp(1) and most programs read it.
  const bool from_variable = value != nullptr && value[0] != '\0';
  const std::filesystem::path directory = from_variable ? value : "/tmp";
  struct stat info {};
  int error = 0;
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(directory.c_str(), &info) != 0) {
    error = errno;
  } else if (!S_ISDIR(info.st_mode)) {
    error = ENOTDIR;
  }
  if (error == 0) return directory;
  const std::string named =
      from_variable ? "TMPDIR=" + directory.string()
                    : directory.string() + (value == nullptr ? " (TMPDIR is not set)"
                                                             : " (TMPDIR is set but empty)");
  throw system_error(error, "temporary directory " + named);
}

}  // namespace common
