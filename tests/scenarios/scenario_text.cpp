#include "scenarios/scenario_text.hpp"

#include "common/utf8.hpp"

namespace scenarios {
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
  common::utf8::walk(text, [&](const common::utf8::Piece& piece) {
    if (piece.well_formed && is_white_space(piece.code_point)) return;
    if (first == text.size()) first = piece.offset;
    last_end = piece.offset + piece.bytes.size();
  });
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, last_end - first);
}

}  // namespace scenarios
