/*
 * Turns an environment value into a yes or no, an empty string counting as yes, and caches the
 * first answer in a function-local static.
 */
#include "support/evidence/keep_sandbox.hpp"

#include <cstdlib>
#include <string_view>

namespace support {

bool keep_sandbox_requested(const char* value) noexcept {
  return value != nullptr && std::string_view(value) != "0";
}

bool keep_failed_sandboxes() noexcept {
  static const bool keep = keep_sandbox_requested(std::getenv("HOOK_CHAIN_KEEP_SANDBOX"));
  return keep;
}

}  // namespace support
