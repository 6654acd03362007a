// The empty-output rule of the no-messages scenario and the UTF-8 rule of the session cache.
#include "scenarios/scenario_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace scenarios {
namespace {

struct TrimCase {
  std::string_view input;
  std::string_view kept;
};

TEST(TrimUnicodeWhitespace, RemovesExactlyTheWhiteSpacePropertyAtBothEnds) {
  const TrimCase cases[] = {
      {"", ""},
      {"\n", ""},
      {" \t\n\v\f\r", ""},
      {"{}", "{}"},
      {" \r\n{}\n", "{}"},
      {"\xC2\x85x\xC2\xA0", "x"},                                // U+0085, U+00A0
      {"\xE1\x9A\x80\xE2\x80\x8A\xE3\x80\x80", ""},              // U+1680, U+200A, U+3000
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", ""},  // U+2028, 2029, 202F, 205F
      {"a \xE2\x80\xA8 b", "a \xE2\x80\xA8 b"},                  // inside is kept
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // U+200B zero width space: not White_Space
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},  // U+FEFF: not White_Space
      {"\xE1\xA0\x8E", "\xE1\xA0\x8E"},  // U+180E: no longer White_Space
      {"\x1C\x1F", "\x1C\x1F"},          // separators below U+0020 are not either
      {" \xFF ", "\xFF"},                // an undecodable byte is content
      {"\xC2", "\xC2"},                  // so is a truncated sequence
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.input), c.kept) << "input: " << c.input;
  }
}

}  // namespace
}  // namespace scenarios
