#include "common/xml_text.hpp"

#include "common/utf8.hpp"

namespace common {

namespace {

// XML 1.0's Char production: tab, line feed, carriage return, U+0020..U+D7FF, U+E000..U+FFFD and
// U+10000..U+10FFFF. Surrogates and code points past U+10FFFF never come out of a walk as
// well-formed.
bool is_xml_char(char32_t code_point) {
  if (code_point < 0x20) return code_point == '\t' || code_point == '\n' || code_point == '\r';
  return code_point != 0xFFFE && code_point != 0xFFFF;
}

std::string_view reference_for(char32_t code_point, XmlPlace place) {
  switch (code_point) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&apos;";
    case '\t':
      return place == XmlPlace::kAttribute ? "&#9;" : "";
    case '\n':
      return place == XmlPlace::kAttribute ? "&#10;" : "";
    case '\r':
      return "&#13;";
    default:
      return {};
  }
}

}  // namespace

std::string xml_escaped(std::string_view text, XmlPlace place) {
  std::string escaped;
  escaped.reserve(text.size());
  common::utf8::walk(text, [&](const common::utf8::Piece& piece) {
    if (!piece.well_formed || !is_xml_char(piece.code_point)) {
      escaped += common::utf8::kReplacement;
      return;
    }
    const std::string_view reference = reference_for(piece.code_point, place);
    escaped += reference.empty() ? piece.bytes : reference;
  });
  return escaped;
}

}  // namespace common
