#include "format/xml_text.hpp"

#include "common/utf8.hpp"

namespace harness {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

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
    const utf8::Step step = utf8::decode_step(text, position);
    if (!step.well_formed) {
      // One U+FFFD per ill-formed byte, not per maximal subpart: the report's text stays as it was.
      escaped += kReplacement;
      ++position;
      continue;
    }
    const std::string_view raw = text.substr(position, step.length);
    position += step.length;
    switch (step.code_point) {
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
    escaped += allowed_in_xml(step.code_point) ? raw : kReplacement;
  }
  return escaped;
}

}  // namespace harness
