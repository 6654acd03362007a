/*
 * Builds the data path from the environment afresh on each call, without checking that the
 * directory exists.
 */
#include "layout.hpp"

#include <cstdlib>
#include <stdexcept>

namespace vek {

std::filesystem::path vekery_directory() {
  // An empty variable counts as unset; it would otherwise yield the relative path "vekery".
  if (const char* kiv_home = std::getenv("KIV_HOME"); kiv_home != nullptr && *kiv_home != '\0') {
    return std::filesystem::path(kiv_home) / "vekery";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".kiv" / "vekery";
  }
  throw std::runtime_error("cannot find the data directory: neither KIV_HOME nor HOME is set");
}

}  // namespace vek
