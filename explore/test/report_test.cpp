// What the explorer's report says: the summary of the vek and the seed, when its progress line is
// plain, and how a violating history reads (its faults as they landed, its runs, its evidence).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "explore/report.hpp"

namespace explore {
namespace {

using std::chrono::milliseconds;

RunRecord run_of(Command command, int start_ms, int end_ms, Phase phase = Phase::history) {
  RunRecord run;
  run.phase = phase;
  run.command = command;
  run.planned.command = command;
  run.start = milliseconds(start_ms);
  run.end = milliseconds(end_ms);
  run.transcript.executable = "/usr/bin/vek";
  run.transcript.arguments = {std::string(command_name(command))};
  return run;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// A planned fault that did not meet its run (it had ended, or made fewer calls) stays in the
// replay line; the timeline said nothing of it, as if the run had been planned without one.
TEST(Timeline, MarksPlannedFaultsThatDidNotLand) {
  const struct {
    const char* what;
    void (*plan)(RunRecord&);
    std::string shown;
  } cases[] = {
      {"a kill after the run ended",
       [](RunRecord& run) {
         run.planned.fault = Fault::kill;
         run.planned.fault_at_us = 40'000;
       },
       "kill at 40 ms missed: it had ended, exit 0"},
      {"a pause after the run ended",
       [](RunRecord& run) {
         run.planned.fault = Fault::pause;
         run.planned.fault_at_us = 30'000;
         run.planned.fault_length_us = 100'000;
       },
       "pause at 30 ms missed: it had ended, exit 0"},
      {"a crash point past the run's calls",
       [](RunRecord& run) {
         run.planned.call_fault = CallFault::crash_after;
         run.planned.call = 30;
       },
       "kill at call 30 missed: it made fewer calls, exit 0"},
      {"a failed call past the run's calls of that name",
       [](RunRecord& run) {
         run.planned.call_fault = CallFault::fail;
         run.planned.call_name = "fsync";
         run.planned.call = 3;
       },
       "failure of fsync call 3 missed: it made fewer such calls, exit 0"},
      {"a kill that landed",
       [](RunRecord& run) {
         run.planned.fault = Fault::kill;
         run.planned.fault_at_us = 2'000;
         run.ending = Ending::killed;
         run.transcript.ending.kind = support::RunEnding::Kind::signalled;
         run.transcript.ending.signal = 9;
       },
       "|  killed at 2 ms, killed\n"},
      {"output past the limit",
       [](RunRecord& run) {
         run.stdout_bytes = "{";
         run.stdout_dropped = 4096;
       },
       "|  exit 0, stdout past the output limit (4096 bytes not kept)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HistoryOutcome outcome;
    outcome.runs.push_back(run_of(Command::hook_check, 0, 10));
    c.plan(outcome.runs.back());
    const std::string timeline = render_timeline(outcome);
    EXPECT_NE(timeline.find(c.shown), std::string::npos) << timeline;
    if (outcome.runs.back().ending != Ending::killed) {
      EXPECT_EQ(timeline.find("killed at"), std::string::npos) << timeline;
    }
  }
}

// The checks that wait out a lease repeat one another: 30 alike made a report of 23 transcripts
// and 16 KB. They are shown once, with their count; a run that differs is shown on its own.
TEST(Report, DrainRunsThatRepeatAreShownOnce) {
  Finding finding;
  finding.plan = parse_plan("7:1:2:d0m1");
  finding.original_operations = 1;
  finding.original_agents = 1;
  HistoryOutcome& outcome = finding.outcome;
  outcome.runs.push_back(run_of(Command::deliver, 0, 5));
  for (int i = 0; i < 6; ++i)
    outcome.runs.push_back(run_of(Command::hook_check, 10 + 10 * i, 15 + 10 * i, Phase::drain));
  outcome.runs.push_back(run_of(Command::hook_idle, 80, 85, Phase::drain));
  outcome.runs.push_back(run_of(Command::hook_check, 90, 95, Phase::drain));
  outcome.runs.back().transcript.standard_output.kept = "something new";
  const std::string report = human_finding(finding, "/usr/bin/vek");

  EXPECT_NE(report.find("    2-7  hook-check"), std::string::npos) << report;
  EXPECT_NE(report.find("drain, 6 alike, exit 0"), std::string::npos) << report;
  EXPECT_NE(report.find("\n      8  hook-idle"), std::string::npos) << report;
  EXPECT_NE(report.find("\n      9  hook-check"), std::string::npos) << report;
  EXPECT_NE(report.find("product run 2 of 9: "), std::string::npos) << report;
  EXPECT_NE(report.find("product runs 3 to 7 of 9: as run 2\n"), std::string::npos) << report;
  for (const int number : {1, 8, 9})
    EXPECT_NE(report.find("product run " + std::to_string(number) + " of 9: "), std::string::npos)
        << report;
  EXPECT_EQ(count_of(report, "product run "), 4U) << report;
}

// Runs overlap in one home: the listing around a run holds the work of those beside it, and
// the report says which they were instead of passing it off as the run's own.
TEST(Report, ChangesInTheHomeNameTheRunsBesideIt) {
  Finding finding;
  finding.plan = parse_plan("7:1:2:d0m1,c0,d0m2");
  HistoryOutcome& outcome = finding.outcome;
  outcome.runs = {run_of(Command::deliver, 0, 10), run_of(Command::hook_check, 5, 20),
                  run_of(Command::deliver, 30, 40)};
  for (RunRecord& run : outcome.runs)
    run.transcript.home_changes = support::HomeChanges{};
  const std::string report = human_finding(finding, "/usr/bin/vek");
  EXPECT_NE(report.find("changes in the home (run 2 ran beside it: its changes show here too):"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("changes in the home (run 1 ran beside it: its changes show here too):"),
            std::string::npos)
      << report;
  const std::string third = report.substr(report.find("product run 3 of 3"));
  EXPECT_NE(third.find("changes in the home:\n"), std::string::npos) << third;
}

// The evidence is of a run that violated, or the report says plainly that none did again.
TEST(Report, SaysPlainlyWhenNoRunViolatedAgain) {
  Finding finding;
  finding.plan = parse_plan("7:1:2:d0m1");
  finding.outcome.runs = {run_of(Command::deliver, 0, 10)};
  finding.reproduced = false;
  EXPECT_NE(human_finding(finding, "/usr/bin/vek")
                .find("it did not violate again in 30 runs for its evidence (timing varies, or "
                      "the time ran out): the evidence below is of the run that found it, "
                      "without the home's end state"),
            std::string::npos);
  finding.outcome.end_state = "state at failure: sandbox home /tmp/x (removed after this report)\n";
  EXPECT_NE(human_finding(finding, "/usr/bin/vek")
                .find("the evidence below is of its last run that violated, while it was shrunk"),
            std::string::npos);
  finding.reproduced = true;
  EXPECT_EQ(human_finding(finding, "/usr/bin/vek").find("did not violate again"),
            std::string::npos);
}

// A seed past 2^53 read back by a JSON reader that holds numbers as doubles (jq, JavaScript)
// would replay another exploration; as a string it comes back whole.
TEST(Summary, JsonCarriesTheSeedAsAStringAndNamesTheVek) {
  const support::ProductChoice vek{"/opt/vek/bin/vek", "from HOOK_CHAIN_VEK"};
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
  outcome.runs.push_back(run(Fault::none, CallFault::power_cut, Ending::killed));
  outcome.runs.back().crashed = true;
  outcome.runs.back().crash_call = common::syscall_trap::Call{6, 1, "openat", "openat(...)"};
  outcome.runs.push_back(run(Fault::none, CallFault::none, Ending::completed));
  Tally tally;
  tally.add(outcome);
  const support::ProductChoice vek{"/v", "built in"};
  const nlohmann::json summary = nlohmann::json::parse(json_summary(tally, 1, vek));
  EXPECT_EQ(summary["faults_planned"], 8);
  EXPECT_EQ(summary["faults_landed"], 5);
  const nlohmann::json expected = {{"kill", {{"planned", 2}, {"landed", 1}}},
                                   {"pause", {{"planned", 1}, {"landed", 1}}},
                                   {"stall", {{"planned", 2}, {"landed", 1}}},
                                   {"crash_point", {{"planned", 1}, {"landed", 1}}},
                                   {"failed_call", {{"planned", 1}, {"landed", 0}}},
                                   {"power_cut", {{"planned", 1}, {"landed", 1}}}};
  EXPECT_EQ(summary["landings"], expected) << summary.dump();
  const std::string human = human_summary(tally, 1, false, vek);
  EXPECT_NE(human.find("5 of 8 planned faults met a running process (62%)"), std::string::npos)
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
