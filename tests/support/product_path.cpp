// The product executable's path, fixed when the program that links this file is built. Kept out
// of the support library so one suite can be built against several products.
#include "support/product_path.hpp"

#ifndef HOOK_CHAIN_PRODUCT_PATH
#error "HOOK_CHAIN_PRODUCT_PATH must name the product executable (see hook_chain_link_support)"
#endif

namespace support {

std::filesystem::path built_in_product_path() {
  return HOOK_CHAIN_PRODUCT_PATH;
}

}  // namespace support
