// The reply's <vek_messages> must be well-formed XML whatever the messages hold, and read back
// by an XML reader as exactly what was sent wherever XML can carry it.
#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "vek_test/reply_reader.hpp"
#include "vek_test/spool_rows.hpp"
#include "vek_test/temp_home.hpp"

namespace vek_test {
namespace {

// XML 1.0's Char production.
bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The first character of `text` a conforming XML reader must reject, as a message; empty when
// there is none. Inside attribute values, also the raw tab, line feed and carriage return that a
// reader would turn into spaces.
std::string first_xml_fault(std::string_view text) {
  bool in_attribute = false;
  bool in_tag = false;
  std::string fault;
  common::utf8::walk(text, [&](const common::utf8::Piece& piece) {
    const std::string at = std::to_string(piece.offset);
    if (!piece.well_formed) {
      fault = "ill-formed UTF-8 at byte " + at;
      return false;
    }
    const char32_t c = piece.code_point;
    if (!is_xml_char(c)) {
      fault = "forbidden character U+" + std::to_string(c) + " at " + at;
      return false;
    }
    if (c == '<') in_tag = true;
    if (c == '>' && !in_attribute) in_tag = false;
    if (c == '"' && in_tag) in_attribute = !in_attribute;
    if (in_attribute && (c == '\t' || c == '\n' || c == '\r')) {
      fault = "raw white space in an attribute at " + at;
      return false;
    }
    if (!in_tag && c == '\r') {
      fault = "raw carriage return at " + at;
      return false;
    }
    return true;
  });
  return fault;
}

TEST(ReplyXml, ForbiddenCharactersAreReplacedAndWhiteSpaceInAttributesIsReferenced) {
  const TempHome home;
  const auto perch = home.register_agent("xml-agent", "s-xml");
  const std::string body = std::string("nul-less \x01 bell \x07 escape \x1b[31m, del \x7f,") +
                           " \xEF\xBF\xBE noncharacter, \r carriage return, \t tab\nline";
  const std::string sender = "tab\there\nnewline\rreturn";
  ASSERT_EQ(run(home.vek({"deliver", "xml-agent", sender}), body).exit_code, 0);
  // Inbox files are not checked for UTF-8 on the way in.
  write_file(perch / "inbox" / "2000000000000000000-1.msg",
             "__REPLY_TO__:bad\xC3(\nbody \xFF\xFE end \x02");

  const Result result = run(home.vek({"hook-check"}, "s-xml"), hook_input("s-xml"));

  ASSERT_EQ(result.exit_code, 0) << result.stderr_bytes;
  const Reply reply = read_reply(result.stdout_bytes);
  EXPECT_EQ(first_xml_fault(reply.context), "") << reply.context;
  ASSERT_EQ(reply.messages.size(), 2u);
  EXPECT_EQ(reply.messages[0].from, sender) << "tab, line feed and return survive as references";
  EXPECT_EQ(reply.messages[0].body,
            "nul-less \uFFFD bell \uFFFD escape \uFFFD[31m, del \x7f, \uFFFD noncharacter,"
            " \r carriage return, \t tab\nline");
  EXPECT_EQ(reply.messages[1].from, "bad\uFFFD(");
  EXPECT_EQ(reply.messages[1].body, "body \uFFFD\uFFFD end \uFFFD");
}

// Each message's time, as UTC in the calendar's range, as plain seconds past it.
TEST(ReplyXml, TimeIsUtcWithinYearsZeroTo9999AndPlainSecondsBeyond) {
  const std::pair<std::int64_t, std::string> times[] = {
      {-62167219201, "-1-12-31T23:59:59Z"},   {-62167219200, "0000-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},           {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},    {1700000000, "2023-11-14T22:13:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"}, {253402300800, "253402300800"},
  };
  const TempHome home;
  const auto perch = home.register_agent("time-agent", "s-time");
  std::vector<SpoolRow> rows;
  for (const auto& [seconds, shown] : times)
    rows.push_back({"friend", shown, seconds, 0, 0});
  seed_spool(perch, rows);
  write_file(perch / ".has-messages", "");

  const Result result = run(home.vek({"hook-check"}, "s-time"), hook_input("s-time"));

  ASSERT_EQ(result.exit_code, 0) << result.stderr_bytes;
  const auto messages = read_reply(result.stdout_bytes).messages;
  ASSERT_EQ(messages.size(), std::size(times));
  for (const ShownMessage& message : messages)
    EXPECT_EQ(message.time, message.body);
}

}  // namespace
}  // namespace vek_test
