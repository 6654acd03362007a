#include "scenario_text.hpp"

#include <cstdint>

namespace hook_chain {
namespace {

struct DecodedCodePoint {
  char32_t value;
  std::size_t length;  // bytes consumed
  bool well_formed;
};

// Decodes one code point at `at`. An ill-formed sequence yields one byte, marked as such.
DecodedCodePoint decode_at(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 1, false};
  }
  if (at + length > bytes.size()) return {0, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 1, false};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (value < minimum || surrogate || value > 0x10FFFF) return {0, 1, false};
  return {value, length, true};
}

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
    const DecodedCodePoint decoded = decode_at(text, at);
    if (!decoded.well_formed || !is_white_space(decoded.value)) {
      if (first == text.size()) first = at;
      last_end = at + decoded.length;
    }
    at += decoded.length;
  }
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, last_end - first);
}

std::optional<std::size_t> first_invalid_utf8_offset(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const DecodedCodePoint decoded = decode_at(bytes, at);
    if (!decoded.well_formed) return at;
    at += decoded.length;
  }
  return std::nullopt;
}

}  // namespace hook_chain
