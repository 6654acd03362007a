// Bytes that a program under test wrote, made safe to show to a reader: decoded as captured
// output is decoded, with every character that could move the cursor, recolour the screen or
// reorder text shown as an escape instead of being passed to the reader's terminal. One rule for
// every report that quotes such bytes.
#pragma once

#include <string>
#include <string_view>

namespace common {

enum class LineBreaks {
  kept,      // tab and line feed pass unchanged: for output shown line by line
  escaped,   // tab and line feed are escaped too: for names and one-line values
  terminal,  // as kept, and a carriage return right before a line feed passes as well
};

// Decodes `bytes` as lossy UTF-8 (one U+FFFD per maximal ill-formed subpart) and escapes:
// carriage return as "\r"; the other C0 controls and DEL as "\x1b"-style escapes (tab "\t" and
// line feed "\n" when `breaks` is escaped); the C1 controls U+0080..U+009F and the bidirectional
// and line-separator format characters (U+061C, U+200E, U+200F, U+2028..U+202E,
// U+2066..U+2069) as "\u{9b}"-style escapes. A backslash stays as it is, so a program that
// prints the text "\x1b" reads the same as one that prints the byte; the byte counts tell.
std::string visible_text(std::string_view bytes, LineBreaks breaks);

// Whether visible_text shows `c` as an escape (tab and line feed included); at most 8 bytes.
bool shown_escaped(char32_t c);

}  // namespace common
