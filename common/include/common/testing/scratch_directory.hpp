// A private directory for one test's files, removed with everything below it afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/system_error.hpp"
#include "common/temp_directory.hpp"

namespace common::testing {

class ScratchDirectory {
 public:
  // The directory is named `prefix` plus six random characters, in the temporary directory.
  explicit ScratchDirectory(std::string_view prefix) {
    std::string pattern = (common::temp_directory() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      common::throw_errno([&] { return "mkdtemp " + pattern; });
    }
    path_ = pattern;
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const noexcept { return path_; }

  // The names of the entries left in it.
  std::vector<std::string> left_behind() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
      names.push_back(entry.path().filename().string());
    return names;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace common::testing
