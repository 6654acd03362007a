// Plans: from a seed alone, switchable faults, and a text form that replays them exactly.
#include "plan.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace explore {
namespace {

// Plans each seed twice and compares the results, so state carried over between calls would show
// up as a difference.
TEST(Plan, FollowsFromTheSeedAlone) {
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    const Plan plan = plan_history(seed, {});
    EXPECT_EQ(plan, plan_history(seed, {}));
    EXPECT_GE(plan.agents, 1);
    EXPECT_LE(plan.agents, 3);
    EXPECT_GE(plan.operations.size(), 6U);
    int messages = 0;
    for (const Operation& op : plan.operations) {
      EXPECT_LT(op.agent, plan.agents);
      if (op.command == Command::deliver) {
        // Deliveries are numbered 1, 2, 3 in plan order across all agents, so a gap or a repeat
        // fails here.
        EXPECT_EQ(op.message, ++messages);
      }
      // The rule runs one way: a stall needs a hook_check, but a hook_check may carry another
      // fault or none.
      if (op.fault == Fault::stall) {
        EXPECT_EQ(op.command, Command::hook_check);
      }
    }
  }
  EXPECT_NE(plan_history(1, {}), plan_history(2, {}));
  // An agent count given by the caller stands, even above the 3 that bounds the seeded plans in
  // the loop.
  EXPECT_EQ(plan_history(3, {.agents = 5, .faults = {}}).agents, 5);
}

TEST(Plan, SwitchedOffFaultsLeaveTheRestOfThePlanAlone) {
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    const Plan all = plan_history(seed, {});
    const Plan none = plan_history(seed, {.agents = 0, .faults = {false, false, false}});
    const Plan no_kill =
        plan_history(seed, {.agents = 0, .faults = {.kill = false, .pause = true, .stall = true}});
    // Asserted rather than expected, because the loop below uses one index for several plans.
    ASSERT_EQ(all.operations.size(), none.operations.size());
    for (std::size_t i = 0; i < all.operations.size(); ++i) {
      EXPECT_EQ(none.operations[i].fault, Fault::none);
      EXPECT_NE(no_kill.operations[i].fault, Fault::kill);
      // Strips the fault and both of its times; what is left must match the plan made with faults
      // off, so switching them may not shift any other choice.
      Operation bare = all.operations[i];
      bare.fault = Fault::none;
      bare.fault_at_ms = bare.fault_ms = 0;
      EXPECT_EQ(bare, none.operations[i]);
    }
  }
}

TEST(Plan, TextReplaysThePlanExactly) {
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    const Plan plan = plan_history(seed * 7919, {});
    EXPECT_EQ(parse_plan(plan_text(plan)), plan) << plan_text(plan);
  }
  // Goes the other way, from text to plan and back, with the largest 64-bit seed, 2^64 - 1.
  EXPECT_EQ(plan_text(parse_plan("18446744073709551615:2:d1m1w3k40,c0p5x200,i1,c0s90")),
            "18446744073709551615:2:d1m1w3k40,c0p5x200,i1,c0s90");
}

TEST(Plan, MalformedTextIsRefusedWithItsReason) {
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "SEED:AGENTS:OPERATIONS"}, {"x:1:c0", "seed"},
      {"1:0:c0", "agents must be"},   {"1:10:c0", "agents must be"},
      {"1:1:c1", "agent 1 of 1"},     {"1:1:z0", "unknown command letter"},
      {"1:1:c0q3", "unknown field"},  {"1:1:c0p5", "xDURATION"},
      {"1:1:c0k", "the kill"},        {"1:1:c0,,c0", "empty operation"},
  };
  for (const auto& c : cases) {
    try {
      parse_plan(c.text);
      // Reached only when parse_plan returns; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos)
          << c.text << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace explore
