// An exclusive advisory lock on a lock file, held for the guard's lifetime. The kernel drops it
// when the process dies, so a killed vek never leaves it behind. The wait for it is bounded: a
// holder that hangs must not hang every other hook.
#pragma once

#include <chrono>
#include <filesystem>

#include "posix_io.hpp"

namespace vek {

class ExclusiveFileLock {
 public:
  // Throws when the lock is not free within `patience`, or the lock file cannot be opened (it
  // is never followed through a link, nor opened blocking).
  ExclusiveFileLock(const std::filesystem::path& lock_file, std::chrono::milliseconds patience);

 private:
  UniqueFd fd_;
};

}  // namespace vek
