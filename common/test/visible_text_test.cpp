#include "common/visible_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace common {
namespace {

#define R "\xEF\xBF\xBD"  // U+FFFD as UTF-8

struct EscapeCase {
  const char* what;
  std::string bytes;
  std::string kept;     // with LineBreaks::kept
  std::string escaped;  // with LineBreaks::escaped
};

TEST(VisibleText, EscapesWhatATerminalWouldActOn) {
  const EscapeCase cases[] = {
      {"plain UTF-8 passes", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80",
       "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"},
      {"screen clear", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H", "\\x1b[2J\\x1b[H"},
      {"carriage return never returns", "ok\rFAILED", "ok\\rFAILED", "ok\\rFAILED"},
      {"tab and line feed", "a\tb\nc", "a\tb\nc", "a\\tb\\nc"},
      {"NUL, BEL, backspace, DEL", std::string("\0\a\b\x7f", 4), "\\x00\\x07\\x08\\x7f",
       "\\x00\\x07\\x08\\x7f"},
      {"C1 control sequence introducer",
       "\xC2\x9B"
       "31m",
       "\\u{9b}31m", "\\u{9b}31m"},
      {"bidirectional override",
       "abc\xE2\x80\xAE"
       "cba",
       "abc\\u{202e}cba", "abc\\u{202e}cba"},
      {"line separator",
       "a\xE2\x80\xA8"
       "b",
       "a\\u{2028}b", "a\\u{2028}b"},
      {"invalid UTF-8 as captured output decodes it", "\xFF\x41\xE2\x82", R "A" R, R "A" R},
      {"a raw byte 0x9B is ill-formed, not a control", "\x9B", R, R},
      {"backslash stays", "C:\\x1b", "C:\\x1b", "C:\\x1b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visible_text(c.bytes, LineBreaks::kept), c.kept) << c.what;
    EXPECT_EQ(visible_text(c.bytes, LineBreaks::escaped), c.escaped) << c.what;
    // Without a carriage return before a line feed, a terminal is shown what a transcript is.
    EXPECT_EQ(visible_text(c.bytes, LineBreaks::terminal), c.kept) << c.what;
  }
}

// On a terminal "\r\n" is a line end; any other carriage return could still overwrite a line.
TEST(VisibleText, OnATerminalOnlyACarriageReturnThatEndsALinePasses) {
  EXPECT_EQ(visible_text("one\r\ntwo\rthree\r", LineBreaks::terminal), "one\r\ntwo\\rthree\\r");
  EXPECT_EQ(visible_text("one\r\ntwo", LineBreaks::kept), "one\\r\ntwo");
  EXPECT_EQ(visible_text("\r\r\n", LineBreaks::terminal), "\\r\r\n");
}

// Whatever the bytes, the escaped form holds no C0 control, no DEL and no C1 control, and is
// valid UTF-8; the kept form may add only tab and line feed.
TEST(VisibleText, NoBytesLeaveAControlCharacter) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes;
  for (int i = 0; i < 200000; ++i)
    bytes += static_cast<char>(byte(random));
  for (int i = 0; i < 256; ++i)
    bytes += static_cast<char>(i);
  for (int i = 0x80; i < 0xA0; ++i)
    bytes += std::string("\xC2") + static_cast<char>(i);

  for (const LineBreaks breaks : {LineBreaks::kept, LineBreaks::escaped, LineBreaks::terminal}) {
    const std::string text = visible_text(bytes, breaks);
    for (std::size_t at = 0; at < text.size(); ++at) {
      const auto c = static_cast<unsigned char>(text[at]);
      const bool allowed_break = (breaks != LineBreaks::escaped && (c == '\t' || c == '\n')) ||
                                 (breaks == LineBreaks::terminal && c == '\r' &&
                                  at + 1 < text.size() && text[at + 1] == '\n');
      ASSERT_TRUE(c >= 0x20 || allowed_break) << "control byte " << int(c) << " at " << at;
      ASSERT_NE(c, 0x7F) << at;
      if (c == 0xC2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        ASSERT_FALSE(next >= 0x80 && next <= 0x9F) << "C1 control at " << at;
      }
    }
    // Decoding again changes nothing: the result is well-formed.
    EXPECT_TRUE(visible_text(text, breaks) == text);
  }
}

}  // namespace
}  // namespace common
