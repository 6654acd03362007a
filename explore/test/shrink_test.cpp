// Shrinking: down to the operations, agents and faults a violation needs, within the deadline.
#include "explore/shrink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace explore {
namespace {

using Clock = std::chrono::steady_clock;

// Violates while a deliver of message 4 and a killed hook-check of the same agent remain.
bool needs_message_4_and_a_kill(const Plan& plan) {
  const auto delivery = std::find_if(plan.operations.begin(), plan.operations.end(),
                                     [](const Operation& op) { return op.message == 4; });
  if (delivery == plan.operations.end()) return false;
  return std::any_of(plan.operations.begin(), plan.operations.end(), [&](const Operation& op) {
    return op.command == Command::hook_check && op.fault == Fault::kill &&
           op.agent == delivery->agent;
  });
}

TEST(Shrink, CutsDownToWhatTheViolationNeeds) {
  const Plan plan =
      parse_plan("5:3:7:d0m1w3,c1s40,d2m2,d1m3p4x90,c2k8,d2m4w9k20,i0,c1,c2k30w4,d0m5");
  ASSERT_TRUE(needs_message_4_and_a_kill(plan));
  int tries = 0;
  const Plan smallest = shrink_plan(
      plan, [&](const Plan& p) { return ++tries, needs_message_4_and_a_kill(p); },
      Clock::now() + std::chrono::minutes(1));
  // The kill's time halved down to 0, and the runs one at a time, as the violation does not
  // need them to overlap.
  EXPECT_EQ(plan_text(smallest), "5:1:1:d0m4,c0k0");
  EXPECT_GT(tries, 0);
  // One that needs the overlap keeps it.
  const Plan overlapping = shrink_plan(
      plan, [&](const Plan& p) { return p.concurrency > 1 && needs_message_4_and_a_kill(p); },
      Clock::now() + std::chrono::minutes(1));
  EXPECT_EQ(plan_text(overlapping), "5:1:7:d0m4,c0k0");
}

// A fault at a call is dropped when the violation does without it, and its index halved down to
// the smallest that still violates.
TEST(Shrink, DropsFaultsAtCallsAndHalvesTheirIndex) {
  const Plan plan = parse_plan("5:1:4:d0m1tb80,c0ffdatasync.9.EIO,c0ta7");
  const auto crash_at_20_or_more = [](const Plan& p) {
    return p.operations.size() == 3 && p.operations[0].call_fault == CallFault::crash_before &&
           p.operations[0].call >= 20;
  };
  const Plan smallest =
      shrink_plan(plan, crash_at_20_or_more, Clock::now() + std::chrono::minutes(1));
  EXPECT_EQ(plan_text(smallest), "5:1:1:d0m1tb20,c0,c0");
  const Plan fails_still = shrink_plan(
      plan,
      [](const Plan& p) {
        return std::any_of(p.operations.begin(), p.operations.end(),
                           [](const Operation& op) { return op.call_fault == CallFault::fail; });
      },
      Clock::now() + std::chrono::minutes(1));
  EXPECT_EQ(plan_text(fails_still), "5:1:1:c0ffdatasync.1.EIO");
}

// A race shows in most tries, not in all: a candidate had to violate in each of 3, and timing
// findings stopped at 12 to 20 runs. Most of the tries is enough; the tries go in batches of the
// fewest that could decide (two at once, then a third only when those two disagree), and none
// is run once the answer is known.
TEST(Shrink, ViolatesInMostTriesInBatchesThatCanDecide) {
  const struct {
    std::vector<bool> outcomes;
    bool violates;
    std::vector<int> batches;
  } cases[] = {
      {{true, true}, true, {2}},
      {{true, false, true}, true, {2, 1}},
      {{false, true, false}, false, {2, 1}},
      {{false, false}, false, {2}},
  };
  for (const auto& c : cases) {
    std::size_t tried = 0;
    std::vector<int> batches;
    const bool violates = violates_in_most(3, [&](int count) {
      batches.push_back(count);
      int violated = 0;
      for (int i = 0; i < count; ++i)
        violated += c.outcomes.at(tried++) ? 1 : 0;
      return violated;
    });
    EXPECT_EQ(violates, c.violates);
    EXPECT_EQ(batches, c.batches);
    EXPECT_EQ(tried, c.outcomes.size());
  }
  // Five tries: three violations decide, as soon as they are in.
  int calls = 0;
  EXPECT_TRUE(violates_in_most(5, [&](int count) { return ++calls, count; }));
  EXPECT_EQ(calls, 1);
}

// A timing finding that violates in two tries of three, whatever the cut, shrinks as far as a
// steady one; one that had to violate in every try kept its full size.
TEST(Shrink, RaceThatShowsInMostTriesShrinksToWhatItNeeds) {
  const Plan plan =
      parse_plan("5:3:7:d0m1w3,c1s40,d2m2,d1m3p4x90,c2k8,d2m4w9k20,i0,c1,c2k30w4,d0m5");
  int tries = 0;
  const auto flaky = [&](const Plan& p) {
    return violates_in_most(3, [&](int count) {
      int violated = 0;
      for (int i = 0; i < count; ++i)
        violated += ++tries % 3 != 0 && needs_message_4_and_a_kill(p) ? 1 : 0;
      return violated;
    });
  };
  const Plan smallest = shrink_plan(plan, flaky, Clock::now() + std::chrono::minutes(1));
  EXPECT_EQ(plan_text(smallest), "5:1:1:d0m4,c0k0");
}

TEST(Shrink, StopsAtTheDeadline) {
  const Plan plan = plan_history(11, {});
  int tries = 0;
  const Plan same = shrink_plan(
      plan, [&](const Plan&) { return ++tries, true; }, Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(same, plan);
  EXPECT_EQ(tries, 0);
}

}  // namespace
}  // namespace explore
