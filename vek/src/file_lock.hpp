// An exclusive advisory lock on a lock file, held for the guard's lifetime. The kernel drops it
// when the process dies, so a killed vek never leaves it behind.
#pragma once

#include <filesystem>

#include "posix_io.hpp"

namespace vek {

class ExclusiveFileLock {
 public:
  explicit ExclusiveFileLock(const std::filesystem::path& lock_file);

 private:
  UniqueFd fd_;
};

}  // namespace vek
