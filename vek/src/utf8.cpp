#include "utf8.hpp"

#include <cstddef>

#include "common/utf8.hpp"

namespace vek {

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const utf8::Step step = utf8::decode_step(text, at);
    if (!step.well_formed) return false;
    at += step.length;
  }
  return true;
}

}  // namespace vek
