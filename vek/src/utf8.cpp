/*
 * Text is valid when the shared scan finds nothing ill-formed.
 */
#include "utf8.hpp"

#include "common/utf8.hpp"

namespace vek {

bool is_valid_utf8(std::string_view text) {
  return !utf8::first_ill_formed(text).has_value();
}

}  // namespace vek
