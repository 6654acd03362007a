#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;

struct StepCase {
  const char* name;
  std::string_view bytes;
  std::size_t at;
  bool well_formed;
  char32_t code_point;  // checked only when well-formed
  std::size_t length;
};

TEST(Utf8DecodeStep, DecodesOneSequenceOrMeasuresTheMaximalIllFormedSubpart) {
  const std::vector<StepCase> cases = {
      // Well-formed: every length, the boundaries of each range, and decoding mid-string.
      {"ascii nul", "\0"sv, 0, true, 0x00, 1},
      {"ascii last", "\x7F", 0, true, 0x7F, 1},
      {"two-byte first", "\xC2\x80", 0, true, 0x80, 2},
      {"two-byte last", "\xDF\xBF", 0, true, 0x7FF, 2},
      {"three-byte first", "\xE0\xA0\x80", 0, true, 0x800, 3},
      {"euro sign", "\xE2\x82\xAC", 0, true, 0x20AC, 3},
      {"before surrogates", "\xED\x9F\xBF", 0, true, 0xD7FF, 3},
      {"after surrogates", "\xEE\x80\x80", 0, true, 0xE000, 3},
      {"three-byte last", "\xEF\xBF\xBF", 0, true, 0xFFFF, 3},
      {"four-byte first", "\xF0\x90\x80\x80", 0, true, 0x10000, 4},
      {"emoji", "\xF0\x9F\x98\x80", 0, true, 0x1F600, 4},
      {"last code point", "\xF4\x8F\xBF\xBF", 0, true, 0x10FFFF, 4},
      {"at an offset", "a\xC3\xA9z", 1, true, 0xE9, 2},
      {"trailing bytes ignored", "\xC3\xA9\xC3", 0, true, 0xE9, 2},
      // Bytes that never start a sequence.
      {"lone continuation", "\x80", 0, false, 0, 1},
      {"last continuation", "\xBF\x80", 0, false, 0, 1},
      {"overlong lead C0", "\xC0\xAF", 0, false, 0, 1},
      {"overlong lead C1", "\xC1\xBF", 0, false, 0, 1},
      {"lead F5 past U+10FFFF", "\xF5\x80\x80\x80", 0, false, 0, 1},
      {"byte FF", "\xFF", 0, false, 0, 1},
      // Second byte outside the lead's range: the lead alone is the subpart.
      {"overlong three-byte", "\xE0\x80\xAF", 0, false, 0, 1},
      {"overlong three-byte max", "\xE0\x9F\xBF", 0, false, 0, 1},
      {"surrogate high", "\xED\xA0\x80", 0, false, 0, 1},
      {"surrogate low", "\xED\xBF\xBF", 0, false, 0, 1},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, false, 0, 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, false, 0, 1},
      {"ascii after lead",
       "\xC3"
       "A",
       0, false, 0, 1},
      // Truncated: the well-formed prefix, cut by the end or by a byte that cannot follow.
      {"two-byte at end", "\xC3", 0, false, 0, 1},
      {"three-byte cut by end", "\xE2\x82", 0, false, 0, 2},
      {"three-byte cut by ascii",
       "\xE2\x82"
       "A",
       0, false, 0, 2},
      {"four-byte cut after three", "\xF0\x9F\x98", 0, false, 0, 3},
      {"four-byte cut by new lead", "\xF1\x80\x80\xF1", 0, false, 0, 3},
      {"F4 prefix in range", "\xF4\x8F\x41", 0, false, 0, 2},
      {"E1 prefix then lead", "\xE1\x80\xE2", 0, false, 0, 2},
      {"cut at an offset", "ab\xE2\x82", 2, false, 0, 2},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const utf8::Step step = utf8::decode_step(c.bytes, c.at);
    EXPECT_EQ(step.well_formed, c.well_formed);
    EXPECT_EQ(step.length, c.length);
    if (c.well_formed) {
      EXPECT_EQ(static_cast<std::uint32_t>(step.code_point),
                static_cast<std::uint32_t>(c.code_point));
    }
  }
}

// The Unicode standard's worked example of maximal subparts (U+FFFD substitution, table 3-8):
// stepping through it must split the bytes exactly as the table does.
TEST(Utf8DecodeStep, SplitsTheStandardsExampleIntoItsMaximalSubparts) {
  const std::string_view bytes = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64";
  const std::vector<std::size_t> expected_lengths = {1, 3, 2, 1, 1, 1, 1, 1, 1, 1};
  const std::vector<bool> expected_well_formed = {true,  false, false, false, true,
                                                  false, true,  false, false, true};
  std::vector<std::size_t> lengths;
  std::vector<bool> well_formed;
  for (std::size_t at = 0; at < bytes.size();) {
    const utf8::Step step = utf8::decode_step(bytes, at);
    ASSERT_GE(step.length, 1u);
    lengths.push_back(step.length);
    well_formed.push_back(step.well_formed);
    at += step.length;
  }
  EXPECT_EQ(lengths, expected_lengths);
  EXPECT_EQ(well_formed, expected_well_formed);
}

}  // namespace
