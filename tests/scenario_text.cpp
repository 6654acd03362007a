#include "scenario_text.hpp"

#include "common/utf8.hpp"

namespace hook_chain {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  // One forward pass: the kept span runs from the first to the end of the last non-whitespace
  // code point, so no backwards decoding is needed.
  std::size_t first = text.size();
  std::size_t last_end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const utf8::Step step = utf8::decode_step(text, at);
    if (!step.well_formed || !is_white_space(step.code_point)) {
      if (first == text.size()) first = at;
      last_end = at + step.length;
    }
    at += step.length;
  }
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, last_end - first);
}

std::optional<std::size_t> first_invalid_utf8_offset(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const utf8::Step step = utf8::decode_step(bytes, at);
    if (!step.well_formed) return at;
    at += step.length;
  }
  return std::nullopt;
}

}  // namespace hook_chain
