#include "format/xml_text.hpp"

#include <cstdint>
#include <optional>

namespace harness {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct DecodedCharacter {
  char32_t code_point;
  std::size_t length;
};

// One well-formed UTF-8 sequence at the start of `text` (no overlongs, no surrogates).
std::optional<DecodedCharacter> decode_utf8(std::string_view text) {
  const auto byte = [&](std::size_t index) { return static_cast<std::uint8_t>(text[index]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return DecodedCharacter{lead, 1};
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t index = 1; index < length; ++index) {
    if ((byte(index) & 0xC0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (byte(index) & 0x3F);
  }
  if (code_point < minimum || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::nullopt;
  }
  return DecodedCharacter{code_point, length};
}

bool allowed_in_xml(char32_t code_point) {
  if (code_point < 0x20) return code_point == '\t' || code_point == '\n' || code_point == '\r';
  return code_point != 0xFFFE && code_point != 0xFFFF;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  std::size_t position = 0;
  while (position < text.size()) {
    const std::optional<DecodedCharacter> decoded = decode_utf8(text.substr(position));
    if (!decoded) {
      escaped += kReplacement;
      ++position;
      continue;
    }
    const std::string_view raw = text.substr(position, decoded->length);
    position += decoded->length;
    switch (decoded->code_point) {
      case '&':
        escaped += "&amp;";
        continue;
      case '<':
        escaped += "&lt;";
        continue;
      case '>':
        escaped += "&gt;";
        continue;
      case '"':
        escaped += "&quot;";
        continue;
      case '\'':
        escaped += "&apos;";
        continue;
      case '\t':
        escaped += "&#9;";
        continue;
      case '\n':
        escaped += "&#10;";
        continue;
      case '\r':
        escaped += "&#13;";
        continue;
      default:
        break;
    }
    escaped += allowed_in_xml(decoded->code_point) ? raw : kReplacement;
  }
  return escaped;
}

}  // namespace harness
