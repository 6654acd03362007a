/*
 * Passes lossy decoding on to the shared UTF-8 code.
 */
#include "utf8_lossy.hpp"

#include "common/utf8.hpp"

namespace hook_chain {

std::string decode_utf8_lossy(std::string_view bytes) {
  return utf8::decode_lossy(bytes);
}

}  // namespace hook_chain
