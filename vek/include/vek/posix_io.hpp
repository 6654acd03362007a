// Thin RAII and error-reporting layer over the POSIX file calls vek needs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/system_error.hpp"
#include "common/unique_fd.hpp"

namespace vek {

using common::UniqueFd;

// Closes `fd` now and reports a failure (a late write error shows up here), where the destructor
// would stay silent.
void close_checked(UniqueFd& fd, const std::string& what);

// Reads `fd` to end of file, but no more than `limit` bytes; `complete` tells whether the end
// of file was reached within the limit.
struct ReadResult {
  std::string bytes;
  bool complete = true;
};
ReadResult read_up_to(int fd, std::size_t limit, const std::string& what);

void write_all(int fd, std::string_view bytes, const std::string& what);

// Creates an empty file unless something is there already.
void touch(const std::filesystem::path& path);

// Removes a file (or an empty directory); an entry that is already gone is fine.
void remove_if_present(const std::filesystem::path& path);

}  // namespace vek
