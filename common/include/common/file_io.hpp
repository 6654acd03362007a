// Whole-file reads and writes. A read never blocks and never takes in more than its bound: the
// file may come from a program under test, so a FIFO, a device or a huge file where a file is
// expected ends in an error that names the path, not in a stall.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/file_type.hpp"

namespace common {

// What a read takes in at most, unless the caller says otherwise.
inline constexpr std::size_t default_read_bound = std::size_t{16} << 20;  // 16 MiB

struct ReadOptions {
  std::size_t max_bytes = default_read_bound;
  // False: a symbolic link at the path itself is refused instead of followed.
  bool follow_link = true;
};

// A path that exists but cannot be read as a regular file within the bound; what() names the
// path and the reason, e.g. "/h/.session-cache: is a FIFO, not a regular file".
class NotReadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole content of the regular file at `path`. Opens with O_NONBLOCK (a FIFO never waits for
// a writer), checks the type on the open descriptor and reads at most `max_bytes`. Throws
// std::system_error whose what() is "PATH: <the system's description>" when a system call fails
// (a directory gives EISDIR), and NotReadable for any other type or a file past the bound.
std::string read_whole_file(const std::filesystem::path& path, ReadOptions options = {});

// The same for a file the caller has opened (with O_NONBLOCK where it may be a FIFO); `path` only
// names it in errors.
std::string read_whole_open_file(int fd, const std::filesystem::path& path,
                                 std::size_t max_bytes = default_read_bound);

// Creates or truncates `path` and writes every byte; the close is checked too. Throws
// std::system_error whose what() is "PATH: <the system's description>".
void write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace common
