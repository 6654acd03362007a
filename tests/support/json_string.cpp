/*
 * Builds the literal in one pass over the bytes, without decoding UTF-8.
 */
#include "support/json_string.hpp"

namespace support {

std::string json_string(std::string_view text) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string quoted;
  // Exact when nothing needs escaping; otherwise the string grows as it is filled.
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\b':
        quoted += "\\b";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\f':
        quoted += "\\f";
        break;
      case '\r':
        quoted += "\\r";
        break;
      default:
        // Where char is signed, byte 0xC3 is negative and would pass as a control character
        // without the cast.
        if (static_cast<unsigned char>(c) < 0x20) {
          quoted += "\\u00";
          quoted.push_back(hex_digits[static_cast<unsigned char>(c) >> 4]);
          quoted.push_back(hex_digits[static_cast<unsigned char>(c) & 0xF]);
        } else {
          quoted.push_back(c);
        }
    }
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace support
