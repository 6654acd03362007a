#include "vek/layout.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vek {

namespace {

// A relative directory would be resolved against whatever directory each hook happens to start
// in, so every hook would look somewhere else.
std::filesystem::path absolute_or_refused(const char* name, const char* value) {
  const std::filesystem::path path(value);
  if (path.is_relative()) {
    throw std::runtime_error(std::string(name) + " is the relative path \"" + value +
                             "\"; refusing to look for data relative to the working directory: "
                             "set it to an absolute path");
  }
  return path;
}

}  // namespace

std::filesystem::path vekery_directory() {
  if (const char* kiv_home = std::getenv("KIV_HOME"); kiv_home != nullptr && *kiv_home != '\0') {
    return absolute_or_refused("KIV_HOME", kiv_home) / "vekery";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return absolute_or_refused("HOME", home) / ".kiv" / "vekery";
  }
  throw std::runtime_error("cannot find the data directory: neither KIV_HOME nor HOME is set");
}

}  // namespace vek
