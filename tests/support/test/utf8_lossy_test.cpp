/*
 * Checks lossy UTF-8 decoding against a table of byte strings, each paired with the exact text it
 * must become.
 */
#include "utf8_lossy.hpp"

#include <gtest/gtest.h>

namespace hook_chain {
namespace {

struct DecodeCase {
  const char* what;
  std::string bytes;
  std::string text;
};

// A macro and not a constant, so that it joins neighbouring string literals at compile time.
#define R "\xEF\xBF\xBD"  // U+FFFD as UTF-8

// One U+FFFD per maximal ill-formed subpart, as the Unicode standard recommends.
TEST(DecodeUtf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  // In the last case F1 80 80, E1 80 and C2 are three cut-off sequences, giving one replacement
  // each before "b", while the stray 80 BF gives two. The strings holding a NUL pass their length,
  // as a plain literal would end at it.
  const DecodeCase cases[] = {
      {"empty", "", ""},
      {"ASCII and NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"well-formed 2, 3 and 4 bytes", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"U+10FFFF and U+E000", "\xF4\x8F\xBF\xBF\xEE\x80\x80", "\xF4\x8F\xBF\xBF\xEE\x80\x80"},
      {"invalid byte then ASCII", "\xFF\x41", R "A"},
      {"lone continuation bytes", "\x80\xBF", R R},
      {"overlong two-byte lead", "\xC0\xAF", R R},
      {"overlong three-byte form", "\xE0\x80\xAF", R R R},
      {"surrogate", "\xED\xA0\x80", R R R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R R R R},
      {"lead byte F5", "\xF5\x80", R R},
      {"truncated three-byte sequence at the end", "a\xE2\x82", "a" R},
      {"truncated four-byte sequence before ASCII", "\xF0\x9F\x98z", R "z"},
      {"lead followed by another lead", "\xC2\xC3\xA4", R "\xC3\xA4"},
      {"the Unicode standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" R R R "b" R "c" R R "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.what;
  }
}

#undef R

}  // namespace
}  // namespace hook_chain
