// The installed suite's product path: the bundled vek at a place relative to the suite's own
// executable, fixed when the suite is built. The prefix is chosen only when installing, and the
// tree may be unpacked anywhere, so the suite's own location is read anew for every run.
#include <algorithm>
#include <string>
#include <system_error>

#include "harness/check.hpp"
#include "sandbox.hpp"

#ifndef HOOK_CHAIN_PRODUCT_RELATIVE_PATH
#error "HOOK_CHAIN_PRODUCT_RELATIVE_PATH must name the product relative to the suite's directory"
#endif

namespace hook_chain {

namespace {

// settings.json holds the path as it stands, unescaped.
bool holds_unescaped_in_json(const std::string& path) {
  return std::ranges::none_of(path, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '"' || byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

std::filesystem::path product_executable_path() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) harness::fail("/proc/self/exe: " + error.message());
  std::filesystem::path product =
      (self.parent_path() / HOOK_CHAIN_PRODUCT_RELATIVE_PATH).lexically_normal();
  if (!holds_unescaped_in_json(product.string())) {
    harness::fail(
        "the bundled vek's path cannot be written into settings.json unescaped (a quote "
        "or a control character): " +
        product.string());
  }
  return product;
}

}  // namespace hook_chain
