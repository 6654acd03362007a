// The installed suite's product path: the bundled vek at a place relative to the suite's own
// executable, fixed when the suite is built. The prefix is chosen only when installing, and the
// tree may be unpacked anywhere, so the suite's own location is read anew for every run.
#include <system_error>

#include "support/fixture_error.hpp"
#include "support/product_path.hpp"

#ifndef HOOK_CHAIN_PRODUCT_RELATIVE_PATH
#error "HOOK_CHAIN_PRODUCT_RELATIVE_PATH must name the product relative to the suite's directory"
#endif

namespace support {

std::filesystem::path built_in_product_path() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) support::fail("/proc/self/exe: " + error.message());
  return (self.parent_path() / HOOK_CHAIN_PRODUCT_RELATIVE_PATH).lexically_normal();
}

}  // namespace support
