/*
 * Pins down how common::utf8 splits bytes that may or may not be UTF-8. One rule runs through the
 * tests: a well-formed sequence is one piece, and broken input is cut into maximal ill-formed
 * subparts, each the longest prefix that could still have begun a valid sequence, or else a single
 * byte. decode_step is checked one position at a time and then as a loop over a whole string.
 * walk, decode_lossy and first_ill_formed are held to the same split, so a change to the rule
 * shows up in several tests at once.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;

struct StepCase {
  const char* name;
  // A view made from a plain literal ends at the first NUL, so a case that contains one needs the
  // sv suffix to keep its full length.
  std::string_view bytes;
  std::size_t at;
  bool well_formed;
  char32_t code_point;  // checked only when well-formed
  // Checked for ill-formed input too, where it is the size of the subpart to skip: 1 to 3 bytes in
  // this table.
  std::size_t length;
};

TEST(Utf8DecodeStep, DecodesOneSequenceOrMeasuresTheMaximalIllFormedSubpart) {
  // Some literals are split in two because a hex escape swallows every hex digit after it: "\xC3A"
  // would be a single escape, not C3 followed by the letter A.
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
    // A failed EXPECT does not end the loop, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    const common::utf8::Step step = common::utf8::decode_step(c.bytes, c.at);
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
  // The split is 61 | F1 80 80 | E1 80 | C2 | 62 | 80 | 63 | 80 | BF | 64. C2 stands alone because
  // 62 cannot continue it, and 80 BF counts as two pieces because neither byte can start a
  // sequence.
  const std::vector<std::size_t> expected_lengths = {1, 3, 2, 1, 1, 1, 1, 1, 1, 1};
  const std::vector<bool> expected_well_formed = {true,  false, false, false, true,
                                                  false, true,  false, false, true};
  std::vector<std::size_t> lengths;
  std::vector<bool> well_formed;
  for (std::size_t at = 0; at < bytes.size();) {
    const common::utf8::Step step = common::utf8::decode_step(bytes, at);
    // Must be an ASSERT: with a length of 0 the offset would never advance, and the loop would
    // grow the vectors without end.
    ASSERT_GE(step.length, 1u);
    lengths.push_back(step.length);
    well_formed.push_back(step.well_formed);
    at += step.length;
  }
  EXPECT_EQ(lengths, expected_lengths);
  EXPECT_EQ(well_formed, expected_well_formed);
}

// The walk hands out every byte exactly once, in order, split as decode_step splits it.
TEST(Utf8Walk, CoversTheTextWithWellFormedSequencesAndMaximalSubparts) {
  // The pieces start at 0 (a), 1 (the euro sign, 3 bytes), 4 (E2 82, cut short by z), 6 (z), 7
  // (the emoji, 4 bytes) and 11 (FF).
  const std::string_view text = "a\xE2\x82\xAC\xE2\x82z\xF0\x9F\x98\x80\xFF";
  std::string joined;
  std::vector<std::size_t> offsets;
  std::vector<bool> well_formed;
  std::vector<std::uint32_t> code_points;
  // This visitor returns nothing, which walk takes as a wish to go on; the next test's visitor
  // returns a bool and can stop it.
  const bool reached_end = common::utf8::walk(text, [&](const common::utf8::Piece& piece) {
    joined += piece.bytes;
    offsets.push_back(piece.offset);
    well_formed.push_back(piece.well_formed);
    // An ill-formed piece is recorded as 0, so the test demands nothing of its code_point.
    code_points.push_back(piece.well_formed ? static_cast<std::uint32_t>(piece.code_point) : 0);
  });
  EXPECT_TRUE(reached_end);
  // Equal only if no byte was skipped, repeated or moved, ill-formed ones included.
  EXPECT_EQ(joined, text);
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 4, 6, 7, 11}));
  EXPECT_EQ(well_formed, (std::vector<bool>{true, true, false, true, true, false}));
  EXPECT_EQ(code_points, (std::vector<std::uint32_t>{'a', 0x20AC, 0, 'z', 0x1F600, 0}));
}

TEST(Utf8Walk, StopsWhenTheVisitorSaysSo) {
  std::size_t visited = 0;
  // The visitor returns true for "a" (1 < 2) and false for "b" (2 < 2), so "c" is never handed
  // out. The refused piece still counts as visited, hence 2 below.
  const bool reached_end =
      common::utf8::walk("abc", [&](const common::utf8::Piece&) { return ++visited < 2; });
  EXPECT_FALSE(reached_end);
  EXPECT_EQ(visited, 2u);
}

TEST(Utf8DecodeLossy, PutsOneReplacementPerMaximalIllFormedSubpart) {
  const std::string r(common::utf8::kReplacement);
  struct Case {
    const char* name;
    std::string_view bytes;
    // Owned rather than a view, since many rows build it with + and a view of that temporary would
    // dangle.
    std::string text;
  };
  // The number of replacements follows the subparts, not the bytes: F0 9F 98 E2 82 is two cut
  // prefixes and gives two, while ED A0 80 gives three, because A0 may not follow ED and neither
  // A0 nor 80 can start a sequence.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"well-formed unchanged", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"nul kept", "a\0b"sv, std::string("a\0b", 3)},
      {"three-byte cut by end", "x\xE2\x82", "x" + r},
      {"four-byte cut by end", "x\xF0\x9F\x98", "x" + r},
      {"cut by ascii", "\xE2\x82z", r + "z"},
      {"two cut sequences in a row", "\xF0\x9F\x98\xE2\x82", r + r},
      {"lone continuations, one each", "\x80\xBF", r + r},
      {"surrogate, one per byte", "\xED\xA0\x80", r + r + r},
      {"the standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"2, 3 and 4 bytes unchanged", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"U+10FFFF and U+E000 unchanged", "\xF4\x8F\xBF\xBF\xEE\x80\x80",
       "\xF4\x8F\xBF\xBF\xEE\x80\x80"},
      {"invalid byte then ascii", "\xFF\x41", r + "A"},
      {"overlong two-byte lead", "\xC0\xAF", r + r},
      {"overlong three-byte form", "\xE0\x80\xAF", r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"lead F5", "\xF5\x80", r + r},
      {"four-byte cut by ascii", "\xF0\x9F\x98z", r + "z"},
      {"lead followed by another lead", "\xC2\xC3\xA4", r + "\xC3\xA4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::utf8::decode_lossy(c.bytes), c.text);
  }
}

// The offset is where the ill-formed subpart starts, not the byte that broke it: "x", E2, 82, "y"
// gives 1, though the mismatch only shows at 3.
TEST(Utf8FirstIllFormed, GivesTheOffsetOfTheFirstBadByteOrNothing) {
  struct Case {
    std::string_view bytes;
    // Empty means the whole text is well-formed, as the empty text is; it must stay distinct from
    // 0, which means the very first byte is bad.
    std::optional<std::size_t> offset;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {"{\"test-session-cache-006\":\"cache-agent\"}", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", std::nullopt},  // up to U+10FFFF
      {"caf\xC3", 3},
      {"ab\xE2\x82\xAC\xFF\xFF", 5},
      {"\xC0\xAF", 0},
      {"abc \xFF cache-agent", 4},
      {"ab\xC0\x80", 2},        // overlong NUL
      {"\xE0\x80\xAF", 0},      // overlong slash
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"x\xE2\x82", 1},         // cut short at the end
      {"x\xE2\x82y", 1},        // cut short in the middle
      {"\x80", 0},              // a continuation byte alone
  };
  for (const Case& c : cases) {
    // The rows have no names, so the message carries the bytes themselves to identify the one that
    // failed.
    EXPECT_EQ(common::utf8::first_ill_formed(c.bytes), c.offset) << "bytes: " << c.bytes;
  }
}

}  // namespace
