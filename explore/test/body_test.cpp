// Message bodies: recognised whole in any sane encoding, and a torn or altered one refused.
#include "explore/body.hpp"

#include <gtest/gtest.h>

#include <set>

namespace explore {
namespace {

// Judging rebuilds a body from seed and number, so the same pair has to give the same text, and
// another number or seed a different one.
TEST(Body, IsLettersAndDigitsAndCarriesItsNumber) {
  std::set<std::string> seen;
  for (int number = 1; number <= 300; ++number) {
    const std::string body = message_body(9, number);
    EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c));
    })) << body;
    EXPECT_EQ(body_number(body), number) << body;
    EXPECT_TRUE(seen.insert(body).second) << body;
  }
  EXPECT_EQ(message_body(9, 5), message_body(9, 5));
  EXPECT_NE(message_body(9, 5), message_body(10, 5));
}

// Replies stayed under the pipe's 64 KiB, so a stalled host never held a writer: about one
// history in five sends large bodies, of a body's whole form, that all together still fit in
// what the explorer keeps of one run's output.
TEST(Body, SomeHistoriesSendLargeBodiesWithinTheOutputLimit) {
  int large = 0;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    std::size_t total = 0;
    for (int number = 1; number <= 48; ++number) {  // a plan's and a burst's, at most
      const std::string body = message_body(seed, number);
      EXPECT_TRUE(has_body_form(body)) << seed << " " << number;
      EXPECT_EQ(body_number(body), number);
      EXPECT_EQ(body.size() > 6 << 10, large_bodies(seed) && number <= 8) << seed;
      total += body.size();
    }
    EXPECT_LT(total, std::size_t{256} << 10) << seed;
    if (large_bodies(seed)) ++large;
  }
  EXPECT_GT(large, 20);
  EXPECT_LT(large, 70);
}

// Tries each proper prefix from one character up, then changes one character at a time from index
// 4 on. A '7' becomes '8' and anything else '7', so the changed text always differs from the sent
// one.
TEST(Body, TornOrAlteredBodiesFailTheirChecksum) {
  const std::string body = message_body(3, 17);
  for (std::size_t cut = 1; cut < body.size(); ++cut)
    EXPECT_EQ(body_number(body.substr(0, cut)), std::nullopt) << cut;
  for (std::size_t at = 4; at < body.size(); ++at) {
    std::string changed = body;
    changed[at] = changed[at] == '7' ? '8' : '7';
    EXPECT_EQ(body_number(changed), std::nullopt) << changed;
  }
}

// shown_bodies only finds candidates and does not verify them: "vekB" and a body with a letter
// glued on are returned as they stand, which lets the judge report them as corrupted. Letters in
// front of a body are left out.
TEST(Body, FoundWholeInRepliesOfAnyLayout) {
  const std::string a = message_body(1, 1);
  const std::string b = message_body(1, 2);
  const struct {
    std::string output;
    std::vector<std::string> bodies;
  } cases[] = {
      {"", {}},
      {R"({"additionalContext":"<vek_messages><message from=\"s\">)" + a + "</message><message>" +
           b + R"(</message></vek_messages>"})",
       {a, b}},
      {a + "\n" + b + "\n", {a, b}},
      {"vekB", {"vekB"}},
      {a + "x", {a + "x"}},  // glued to more letters: no longer the body that was sent
      {"prefix" + a, {a}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    for (const std::string_view body : shown_bodies(c.output))
      found.emplace_back(body);
    EXPECT_EQ(found, c.bodies) << c.output;
  }
}

// A killed run's reply counts only when whole: brackets inside strings and escaped quotes do not
// end it, and a reply cut anywhere short is not whole.
TEST(Body, ReplyIsCompleteOnlyWhenItsJsonValueIsWhole) {
  const std::string whole = R"({"a":{"b":"x}\"]{","c":[1,2]}})";
  EXPECT_TRUE(reply_complete(whole));
  EXPECT_TRUE(reply_complete(" \n" + whole + "\n"));
  EXPECT_TRUE(reply_complete("[]"));
  for (std::size_t cut = 0; cut < whole.size(); ++cut)
    EXPECT_FALSE(reply_complete(whole.substr(0, cut))) << cut;
  for (const std::string& not_one : {std::string(""), std::string("vekB"), whole + "{}",
                                     std::string(R"({"a":1]})"), std::string("\"text\"")}) {
    EXPECT_FALSE(reply_complete(not_one)) << not_one;
  }
}

}  // namespace
}  // namespace explore
