// Whole-file reads and writes, and presence by metadata.
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/file_io.hpp"
#include "common/system_error.hpp"
#include "common/unique_fd.hpp"
#include "support/fixture_error.hpp"
#include "support/interruption/interruption.hpp"
#include "support/reading/held_home.hpp"
#include "support/reading/product_tree.hpp"

namespace support {

void write_file(const std::filesystem::path& path, std::string_view bytes,
                std::source_location where) {
  try {
    // A step boundary: once an interruption's clean-up has begun, nothing more is written.
    const interruption::Step step;
    common::write_whole_file(path, bytes);
  } catch (const std::system_error& error) {
    support::fail(error.what(), where);
  }
}

std::string read_file(const std::filesystem::path& path, std::source_location where) {
  try {
    return common::read_whole_file(path);
  } catch (const std::exception& error) {
    support::fail(error.what(), where);
  }
}

std::string read_product_file(const std::filesystem::path& home, const std::filesystem::path& path,
                              std::source_location where) {
  const common::UniqueFd file = open_beneath(home, path, O_RDONLY | O_NOCTTY, {}, where);
  try {
    return common::read_whole_open_file(file.get(), path.is_absolute() ? path : home / path);
  } catch (const std::exception& error) {
    support::fail(error.what(), where);
  }
}

namespace {

// stat(2) of `path`, following links; inside a held home, from the directory made rather than
// whatever the home's path leads to now. 0 or the errno value.
int status_following_links(const std::filesystem::path& path) {
  struct stat info {};
  std::filesystem::path home;
  std::filesystem::path relative;
  if (!find_held_home(path, home, relative)) return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
  const common::UniqueFd directory(open_home(home, O_PATH | O_DIRECTORY));
  if (!directory.is_open()) return errno;
  return ::fstatat(directory.get(), relative.c_str(), &info, 0) == 0 ? 0 : errno;
}

}  // namespace

bool entry_present(const std::filesystem::path& path) {
  const int error = status_following_links(path);
  if (error == 0) return true;
  if (error == ENOENT) return false;
  throw common::system_error(error, path.string());
}

bool is_present(const std::filesystem::path& path, std::source_location where) {
  try {
    return entry_present(path);
  } catch (const std::system_error& error) {
    support::fail(error.what(), where);
  }
}

}  // namespace support
