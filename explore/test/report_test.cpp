// What the explorer's summary says of the vek and the seed, and when its progress line is plain.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>

#include "report.hpp"

namespace explore {
namespace {

// A seed past 2^53 read back by a JSON reader that holds numbers as doubles (jq, JavaScript)
// would replay another exploration; as a string it comes back whole.
TEST(Summary, JsonCarriesTheSeedAsAStringAndNamesTheVek) {
  const hook_chain::ProductChoice vek{"/opt/vek/bin/vek", "from HOOK_CHAIN_VEK"};
  const std::uint64_t seed = std::numeric_limits<std::uint64_t>::max();
  const nlohmann::json summary = nlohmann::json::parse(json_summary(Tally{}, seed, vek));
  EXPECT_EQ(summary["seed"], "18446744073709551615");
  EXPECT_EQ(summary["vek"], "/opt/vek/bin/vek");
  EXPECT_EQ(summary["vek_from"], "from HOOK_CHAIN_VEK");

  const std::string human = human_summary(Tally{}, seed, false, vek);
  EXPECT_EQ(
      human.rfind("vek /opt/vek/bin/vek (from HOOK_CHAIN_VEK)\nseed 18446744073709551615: ", 0), 0u)
      << human;
}

TEST(ProgressLine, PlainUnderADumbTerminalOrNoColor) {
  const struct {
    const char* term;
    const char* no_color;
    bool plain;
  } cases[] = {
      {"xterm-256color", nullptr, false},
      {nullptr, nullptr, false},
      {"dumb", nullptr, true},
      {"xterm", "1", true},
      {"xterm", "", false},
      {nullptr, "yes", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wants_plain_terminal(c.term, c.no_color), c.plain)
        << (c.term ? c.term : "(unset)") << " / " << (c.no_color ? c.no_color : "(unset)");
  }
}

}  // namespace
}  // namespace explore
