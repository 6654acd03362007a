/*
 * Makes text fit to display by writing control characters as escapes and replacing ill-formed
 * UTF-8, while other characters pass through unchanged. A backslash passes too, so the result
 * cannot be turned back into the original bytes with certainty.
 */
#include "common/visible_text.hpp"

#include <cstdio>

#include "common/utf8.hpp"

namespace common {

namespace {

// Directional marks, embeddings and isolates, which can reorder the text shown, and the line and
// paragraph separators.
bool is_format_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void append_escape(std::string& out, char32_t c, LineBreaks breaks, bool before_line_feed) {
  const bool breaks_kept = breaks != LineBreaks::escaped;
  char buffer[16];
  if (c == '\r') {
    // A carriage return stays raw only in terminal mode and as part of CR LF; alone it could let
    // later text overwrite the line.
    out += breaks == LineBreaks::terminal && before_line_feed ? "\r" : "\\r";
  } else if (c == '\t') {
    out += breaks_kept ? "\t" : "\\t";
  } else if (c == '\n') {
    out += breaks_kept ? "\n" : "\\n";
  } else if (c < 0x20 || c == 0x7F) {
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
    out += buffer;
  } else {
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
    out += buffer;
  }
}

}  // namespace

bool shown_escaped(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || is_format_control(c);
}

std::string visible_text(std::string_view bytes, LineBreaks breaks) {
  std::string text;
  text.reserve(bytes.size());
  common::utf8::walk(bytes, [&](const common::utf8::Piece& piece) {
    if (!piece.well_formed) {
      text += common::utf8::kReplacement;
    } else if (shown_escaped(piece.code_point)) {
      const std::size_t next = piece.offset + piece.bytes.size();
      append_escape(text, piece.code_point, breaks, next < bytes.size() && bytes[next] == '\n');
    } else {
      text.append(piece.bytes);
    }
  });
  return text;
}

}  // namespace common
