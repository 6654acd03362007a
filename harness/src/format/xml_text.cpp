/*
 * Escapes text in one pass over its UTF-8 pieces: ill-formed or forbidden ones are replaced, those
 * with an entity are written as that entity, and the rest are copied byte for byte. For example,
 * "a<b" becomes "a&lt;b".
 */
#include "format/xml_text.hpp"

#include "common/utf8.hpp"

namespace harness {
namespace {

bool allowed_in_xml(char32_t code_point) {
  if (code_point < 0x20) return code_point == '\t' || code_point == '\n' || code_point == '\r';
  return code_point != 0xFFFE && code_point != 0xFFFF;
}

std::string_view entity_for(char32_t code_point) {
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
      return "&#9;";
    case '\n':
      return "&#10;";
    case '\r':
      return "&#13;";
    default:
      // An empty result tells xml_escape() to copy the character's own bytes.
      return {};
  }
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  utf8::walk(text, [&](const utf8::Piece& piece) {
    // The code point is consulted only for a well-formed piece.
    if (!piece.well_formed || !allowed_in_xml(piece.code_point)) {
      escaped += utf8::kReplacement;
      return;
    }
    const std::string_view entity = entity_for(piece.code_point);
    escaped += entity.empty() ? piece.bytes : entity;
  });
  return escaped;
}

}  // namespace harness
