#include "product_run.hpp"

#include <algorithm>

namespace faults {

std::vector<std::filesystem::path> ProductRun::perches() const {
  std::vector<std::filesystem::path> found;
  std::error_code missing;  // no vekery yet means no perch, not an error
  for (const auto& entry : std::filesystem::directory_iterator(vekery, missing)) {
    if (entry.is_directory()) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace faults
