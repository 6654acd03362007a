// Histories run against a stand-in product (fake_product, its mode in FAKE_PRODUCT_MODE): what a
// run leaves is contained as the suite contains it, a pipe holder is told apart from a hang, and
// the plan's concurrency decides how its runs overlap.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "common/testing/process_checks.hpp"
#include "common/testing/scratch_directory.hpp"
#include "explore/history.hpp"
#include "explore/judge.hpp"

namespace explore {
namespace {

using namespace std::chrono_literals;

// The stand-in's mode for every run of one history. This test program's environment, read by
// the runs it starts; nothing else of it runs meanwhile.
class StandInMode {
 public:
  explicit StandInMode(const std::string& mode) { ::setenv("FAKE_PRODUCT_MODE", mode.c_str(), 1); }
  StandInMode(const StandInMode&) = delete;
  StandInMode& operator=(const StandInMode&) = delete;
  ~StandInMode() { ::unsetenv("FAKE_PRODUCT_MODE"); }
};

HistoryOutcome run_stand_in(const std::string& plan, const std::string& mode,
                            std::chrono::milliseconds bound = run_bound) {
  const StandInMode stand_in(mode);
  HistorySettings settings;
  settings.product = FAKE_PRODUCT;
  settings.bound = bound;
  return run_history(parse_plan(plan), settings);
}

bool has_kind(const std::vector<Violation>& violations, ViolationKind kind) {
  return std::any_of(violations.begin(), violations.end(),
                     [kind](const Violation& violation) { return violation.kind == kind; });
}

// setsid daemons of a product outlived the explorer and re-created sandbox homes after it had
// exited: each is killed once its run has ended, reaped, and named in the run's transcript.
TEST(Containment, DaemonOfARunDoesNotOutliveIt) {
  const common::testing::ScratchDirectory scratch("explore-containment");
  const std::string pid_file = (scratch.path() / "daemon.pid").string();
  const HistoryOutcome outcome = run_stand_in("1:1:1:c0", "daemon " + pid_file + " exit 0");
  ASSERT_FALSE(outcome.runs.empty());
  // Each run's daemon and the process the daemon started.
  for (const RunRecord& run : outcome.runs)
    EXPECT_EQ(run.transcript.left_running.size(), 2U) << run.transcript.arguments.front();
  const pid_t daemon = common::testing::wait_for_pid_file(pid_file);
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(common::testing::process_is_gone(daemon));
}

// A leftover that held the output pipes was reported as hung, "killed after 0.0 ms", although
// the product had exited 0 at once.
TEST(Containment, PipeHolderIsHeldNotHung) {
  const common::testing::ScratchDirectory scratch("explore-containment");
  const std::string pid_file = (scratch.path() / "holder.pid").string();
  const Plan plan = parse_plan("1:1:1:c0");
  const HistoryOutcome outcome = run_stand_in("1:1:1:c0", "holder " + pid_file, 300ms);
  ASSERT_FALSE(outcome.runs.empty());
  const RunRecord& first = outcome.runs.front();
  EXPECT_EQ(first.ending, Ending::output_held);
  EXPECT_EQ(first.transcript.ending.exit_status, 0);
  EXPECT_GE(first.transcript.wall_time, 300ms);
  const std::vector<Violation> violations = judge(plan, outcome);
  EXPECT_TRUE(has_kind(violations, ViolationKind::held));
  EXPECT_FALSE(has_kind(violations, ViolationKind::hung));
}

// The replay line left the concurrency out, so a replay on a machine with another number of
// cores ran another schedule: the plan's own concurrency decides how its runs overlap.
TEST(Containment, PlansConcurrencyDecidesTheOverlaps) {
  const auto overlapping = [](const std::string& plan) {
    const HistoryOutcome outcome = run_stand_in(plan, "nap 150");
    int most = 0;
    for (const RunRecord& run : outcome.runs) {
      if (run.phase != Phase::history) continue;
      const auto at = run.start + (run.end - run.start) / 2;
      const auto under_way =
          std::count_if(outcome.runs.begin(), outcome.runs.end(), [&](const RunRecord& other) {
            return other.phase == Phase::history && other.start <= at && at < other.end;
          });
      most = std::max(most, static_cast<int>(under_way));
    }
    return most;
  };
  EXPECT_EQ(overlapping("1:1:1:c0,c0,c0"), 1);
  EXPECT_EQ(overlapping("1:1:3:c0,c0,c0"), 3);
  // A burst's runs start together, past the concurrency.
  EXPECT_EQ(overlapping("1:1:1:c0,d0m1b,d0m2b,d0m3b,d0m4b,c0b"), 6);
}

}  // namespace
}  // namespace explore
