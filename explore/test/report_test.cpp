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

// Faults planned over a span of 100 ms mostly met runs that had ended, and nothing said so: the
// summary counts those planned and those that met a running process, by kind. A run cut short
// by the exploration's end counts for neither.
TEST(Summary, CountsThePlannedFaultsAndThoseThatMetARunningProcess) {
  const auto run = [](Fault fault, CallFault call_fault, Ending ending) {
    RunRecord record;
    record.planned.fault = fault;
    record.planned.call_fault = call_fault;
    record.ending = ending;
    return record;
  };
  HistoryOutcome outcome;
  outcome.runs.push_back(run(Fault::kill, CallFault::none, Ending::killed));
  outcome.runs.push_back(run(Fault::kill, CallFault::none, Ending::completed));  // ended first
  outcome.runs.push_back(run(Fault::kill, CallFault::none, Ending::cut_short));
  outcome.runs.push_back(run(Fault::pause, CallFault::none, Ending::completed));
  outcome.runs.back().paused = true;
  outcome.runs.push_back(run(Fault::stall, CallFault::none, Ending::completed));
  outcome.runs.back().stalled = outcome.runs.back().stall_held = true;
  outcome.runs.push_back(run(Fault::stall, CallFault::none, Ending::completed));
  outcome.runs.back().stalled = true;  // the reply fitted in the pipe: nobody was held
  outcome.runs.push_back(run(Fault::none, CallFault::crash_after, Ending::killed));
  outcome.runs.back().crashed = true;
  outcome.runs.push_back(run(Fault::none, CallFault::fail, Ending::completed));  // never came
  outcome.runs.push_back(run(Fault::none, CallFault::none, Ending::completed));
  Tally tally;
  tally.add(outcome);
  const hook_chain::ProductChoice vek{"/v", "built in"};
  const nlohmann::json summary = nlohmann::json::parse(json_summary(tally, 1, vek));
  EXPECT_EQ(summary["faults_planned"], 7);
  EXPECT_EQ(summary["faults_landed"], 4);
  const nlohmann::json expected = {{"kill", {{"planned", 2}, {"landed", 1}}},
                                   {"pause", {{"planned", 1}, {"landed", 1}}},
                                   {"stall", {{"planned", 2}, {"landed", 1}}},
                                   {"crash_point", {{"planned", 1}, {"landed", 1}}},
                                   {"failed_call", {{"planned", 1}, {"landed", 0}}}};
  EXPECT_EQ(summary["landings"], expected) << summary.dump();
  const std::string human = human_summary(tally, 1, false, vek);
  EXPECT_NE(human.find("4 of 7 planned faults met a running process (57%)"), std::string::npos)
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
