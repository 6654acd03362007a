// Plans: from a seed alone, switchable faults, and a text form that replays them exactly.
#include "explore/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace explore {
namespace {

// Checks that a seed and its settings fix a whole plan, that a plan survives the trip to text and
// back, and that malformed text is refused with a reason. Many of the tests walk a range of seeds
// and compare plans operation by operation. The tests of the fault switches draw one seed twice,
// blank the switched fault's fields in the fuller plan, and expect the rest to match. Where a loop
// could pass without ever meeting a fault, a counter checks at the end that enough were met. Lives
// added to the settings bound the moments drawn for kills and pauses.
TEST(Plan, FollowsFromTheSeedAlone) {
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    const Plan plan = plan_history(seed, {});
    EXPECT_EQ(plan, plan_history(seed, {}));
    EXPECT_GE(plan.agents, 1);
    EXPECT_LE(plan.agents, 3);
    EXPECT_GE(plan.operations.size(), 6U);
    int messages = 0;
    for (const Operation& op : plan.operations) {
      // Agents are numbered from 0, so the index stays strictly below the count.
      EXPECT_LT(op.agent, plan.agents);
      if (op.command == Command::deliver) {
        // Messages are numbered 1, 2, 3 in plan order across all agents, not per agent, so no
        // number repeats within a plan.
        EXPECT_EQ(op.message, ++messages);
      }
      if (op.fault == Fault::stall) {
        EXPECT_EQ(op.command, Command::hook_check);
      }
    }
  }
  // The comparisons above would also hold if the seed were ignored; two seeds with different plans
  // rule that out.
  EXPECT_NE(plan_history(1, {}), plan_history(2, {}));
  // A count given in the settings wins over the seed's own draw, even above the 3 a seed picks by
  // itself.
  EXPECT_EQ(plan_history(3, {.agents = 5, .faults = {}}).agents, 5);
}

TEST(Plan, SwitchedOffFaultsLeaveTheRestOfThePlanAlone) {
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    const Plan all = plan_history(seed, {});
    // Zero agents leaves the count to the seed. The six positional values switch off kill, pause,
    // stall and the three faults at calls; a seventh switch would take its own default here.
    const Plan none =
        plan_history(seed, {.agents = 0, .faults = {false, false, false, false, false, false}});
    const Plan no_kill =
        plan_history(seed, {.agents = 0, .faults = {.kill = false, .pause = true, .stall = true}});
    // The loop reads none.operations by the index of all.operations, so a difference in length has
    // to end the test before it.
    ASSERT_EQ(all.operations.size(), none.operations.size());
    for (std::size_t i = 0; i < all.operations.size(); ++i) {
      EXPECT_EQ(none.operations[i].fault, Fault::none);
      EXPECT_NE(no_kill.operations[i].fault, Fault::kill);
      // What remains after blanking, such as agent, command and message, must match the plan drawn
      // without faults. A new fault field in Operation has to be cleared here as well.
      Operation bare = all.operations[i];
      bare.fault = Fault::none;
      bare.fault_at_us = bare.fault_length_us = 0;
      bare.call_fault = CallFault::none;
      bare.call = bare.call_error = 0;
      bare.call_name.clear();
      EXPECT_EQ(bare, none.operations[i]);
    }
  }
}

TEST(Plan, TextReplaysThePlanExactly) {
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    // The factor spreads the seeds from 0 to 199 * 7919 = 1575881, so the text carries seeds of
    // one to seven digits.
    const Plan plan = plan_history(seed * 7919, {});
    EXPECT_EQ(parse_plan(plan_text(plan)), plan) << plan_text(plan);
  }
  // This seed is the largest 64-bit unsigned value; parsing it through a signed integer or a
  // double would change it.
  EXPECT_EQ(plan_text(parse_plan("18446744073709551615:2:13:d1m1w3k40,c0p5x200,i1,c0s90")),
            "18446744073709551615:2:13:d1m1w3k40,c0p5x200,i1,c0s90");
  // A b right after t belongs to the crash point (tb before the call, ta after it), while a b at
  // the end of an operation starts it with the run before. So c0ta100000b is a crash after call
  // 100000, the highest index accepted, started together with the first deliver.
  const Plan at_calls =
      parse_plan("7:1:4:d0m1tb3,c0ta100000b,i0fflock.2.EINTR,d0m2fwrite.1.ENOSPCb,c0tp12");
  EXPECT_EQ(plan_text(at_calls),
            "7:1:4:d0m1tb3,c0ta100000b,i0fflock.2.EINTR,d0m2fwrite.1.ENOSPCb,c0tp12");
  EXPECT_EQ(at_calls.operations[4].call_fault, CallFault::power_cut);
  EXPECT_EQ(at_calls.operations[4].call, 12);
  EXPECT_EQ(at_calls.operations[0].call_fault, CallFault::crash_before);
  EXPECT_EQ(at_calls.operations[1].call_fault, CallFault::crash_after);
  EXPECT_TRUE(at_calls.operations[1].with_previous);
  EXPECT_EQ(at_calls.operations[2].call_name, "flock");
  EXPECT_EQ(at_calls.operations[2].call, 2);
  // The text names the error and the field holds the errno value, so the text does not depend on
  // the platform's numbering.
  EXPECT_EQ(at_calls.operations[2].call_error, EINTR);
  EXPECT_TRUE(at_calls.operations[3].with_previous);
  EXPECT_EQ(plan_history(3, {.agents = 0, .faults = {}, .concurrency = 17}).concurrency, 17);
  // Moments to the microsecond, and an input in pieces.
  const Plan fine = parse_plan("5:1:4:d0m1n3x0.75k1.25,c0p0.5x2.125,c0s0.001,d0m2k7.1");
  // Fields are written in a fixed order: n3x0.75 was read before k1.25 and comes out after it.
  // Text is therefore only reproduced character for character when it already has that order.
  EXPECT_EQ(plan_text(fine), "5:1:4:d0m1k1.25n3x0.75,c0p0.5x2.125,c0s0.001,d0m2k7.1");
  // The text counts in milliseconds and the fields in microseconds: 1.25 becomes 1250.
  EXPECT_EQ(fine.operations[0].fault_at_us, 1250);
  EXPECT_EQ(fine.operations[0].input_pieces, 3);
  EXPECT_EQ(fine.operations[0].piece_gap_us, 750);
  EXPECT_EQ(fine.operations[1].fault_at_us, 500);
  EXPECT_EQ(fine.operations[1].fault_length_us, 2125);
  // The smallest step the text can hold, as a fourth decimal is refused.
  EXPECT_EQ(fine.operations[2].fault_length_us, 1);
  EXPECT_EQ(fine.operations[3].fault_at_us, 7100);
}

// Kills and pauses were drawn from 0 to 100 ms while runs last a few: about one in ten met a
// running process. They are drawn within a life measured for their command, and pauses and late
// reads last about as long as a few such lives.
TEST(Plan, MomentsAreDrawnWithinTheLivesMeasuredForTheirCommand) {
  using std::chrono::microseconds;
  PlanSettings settings;
  settings.bursts = true;
  // The longest life of each command in microseconds, which the bounds below rely on.
  const auto life_of = [](Command command) {
    return command == Command::deliver ? 9000 : command == Command::hook_check ? 3000 : 700;
  };
  for (const Command command : {Command::deliver, Command::hook_check, Command::hook_idle}) {
    // Ten samples step down from the longest life, for a deliver from 9000 to 8910, so a moment
    // drawn within any of them stays below life_of.
    for (int i = 0; i < 10; ++i)
      settings.lives.add(command, microseconds(life_of(command) - i * 10));
  }
  int timed = 0;
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    const Plan plan = plan_history(seed, settings);
    EXPECT_EQ(plan, plan_history(seed, settings));
    for (const Operation& op : plan.operations) {
      if (op.fault == Fault::kill || op.fault == Fault::pause) {
        ++timed;
        EXPECT_LT(op.fault_at_us, life_of(op.command)) << plan_text(plan);
      }
      if (op.fault == Fault::pause || op.fault == Fault::stall) {
        EXPECT_GE(op.fault_length_us, 500) << plan_text(plan);
        // The ceiling is four of the longest lives, 12000 microseconds for a hook-check and 36000
        // for a deliver.
        EXPECT_LE(op.fault_length_us, 4 * life_of(op.command)) << plan_text(plan);
      }
    }
  }
  // More than one kill or pause per history on average; without this the bounds could hold because
  // nothing was drawn.
  EXPECT_GT(timed, 300);
  // Before any life is measured, the assumed one.
  for (const Operation& op : plan_history(11, {}).operations) {
    if (op.fault == Fault::kill) {
      // This compares bare numbers, so assumed_life has to count in microseconds.
      EXPECT_LT(op.fault_at_us, assumed_life.count());
    }
  }
}

TEST(Plan, LivesKeepTheLatestOfEachCommand) {
  using std::chrono::microseconds;
  RunLives lives;
  EXPECT_EQ(lives.pick(Command::deliver, 7), assumed_life);
  // Each sample's value is its index, so going 50 past the limit must push out 0 to 49 and leave
  // 50 as the smallest.
  for (int i = 0; i < static_cast<int>(lives_kept) + 50; ++i)
    lives.add(Command::deliver, microseconds(i));
  lives.add(Command::hook_idle, microseconds(5));
  EXPECT_EQ(lives.measured(Command::deliver), lives_kept);
  for (std::uint64_t pick = 0; pick < 1000; ++pick)
    EXPECT_GE(lives.pick(Command::deliver, pick), microseconds(50));
  // A single sample answers a pick of 3: the number need not be below the count of samples.
  EXPECT_EQ(lives.pick(Command::hook_idle, 3), microseconds(5));
  // Lives are kept per command, so samples of the other two do not replace the assumed life here.
  EXPECT_EQ(lives.pick(Command::hook_check, 3), assumed_life);
}

// Faults at calls come from a stream of their own: switching them off, or on, changes nothing
// else of a seed's plan; they land only on runs without a fault at a moment.
TEST(Plan, FaultsAtCallsLeaveTheRestOfThePlanAlone) {
  int crash_points = 0;
  int failed_calls = 0;
  for (std::uint64_t seed = 0; seed < 100; ++seed) {
    const Plan all = plan_history(seed, {});
    FaultSwitches off;
    off.crash_point = off.failed_call = off.power_cut = false;
    const Plan none = plan_history(seed, {.agents = 0, .faults = off});
    FaultSwitches no_crash;
    // Power cuts go off too, since one would show as a call fault that is neither none nor fail.
    no_crash.crash_point = no_crash.power_cut = false;
    const Plan without_crash = plan_history(seed, {.agents = 0, .faults = no_crash});
    ASSERT_EQ(all.operations.size(), none.operations.size());
    for (std::size_t i = 0; i < all.operations.size(); ++i) {
      const Operation& op = all.operations[i];
      EXPECT_EQ(none.operations[i].call_fault, CallFault::none);
      Operation bare = op;
      bare.call_fault = CallFault::none;
      bare.call = bare.call_error = 0;
      bare.call_name.clear();
      // Kills, pauses and stalls are not blanked here, so this also shows that they stay put when
      // faults at calls are off.
      EXPECT_EQ(bare, none.operations[i]);
      EXPECT_TRUE(without_crash.operations[i].call_fault == CallFault::none ||
                  without_crash.operations[i].call_fault == CallFault::fail);
      if (op.call_fault == CallFault::none) continue;
      EXPECT_EQ(op.fault, Fault::none) << plan_text(all);
      EXPECT_GE(op.call, 1);
      if (op.call_fault == CallFault::fail) {
        ++failed_calls;
        // EINTR is allowed only for calls that may_be_interrupted accepts; the parser likewise
        // refuses it for fsync.
        EXPECT_TRUE(op.call_error == EIO || op.call_error == ENOSPC ||
                    (op.call_error == EINTR && may_be_interrupted(op.call_name)))
            << plan_text(all);
      } else {
        // Power cuts are counted here too, as this branch takes every call fault but a failed
        // call.
        ++crash_points;
      }
    }
  }
  EXPECT_GT(crash_points, 50);
  EXPECT_GT(failed_calls, 50);
}

// A power cut comes from a stream of its own too: at most one per history, on a run with no
// fault at a moment, and switching it off leaves every other fault of the plan as it was.
TEST(Plan, PowerCutsLeaveTheRestOfThePlanAlone) {
  int cuts = 0;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    const Plan all = plan_history(seed, {});
    FaultSwitches no_cut;
    no_cut.power_cut = false;
    const Plan without = plan_history(seed, {.agents = 0, .faults = no_cut});
    ASSERT_EQ(all.operations.size(), without.operations.size());
    int in_this_plan = 0;
    for (std::size_t i = 0; i < all.operations.size(); ++i) {
      const Operation& op = all.operations[i];
      if (op.call_fault != CallFault::power_cut) {
        // Nothing is blanked: away from the cut, the operations must be equal with all their other
        // faults.
        EXPECT_EQ(op, without.operations[i]) << plan_text(all);
        continue;
      }
      ++in_this_plan;
      EXPECT_EQ(op.fault, Fault::none) << plan_text(all);
      EXPECT_GE(op.call, 1);
      // Only the cut is ruled out here; another fault at a call may stand in its place.
      EXPECT_NE(without.operations[i].call_fault, CallFault::power_cut);
    }
    EXPECT_LE(in_this_plan, 1) << plan_text(all);
    cuts += in_this_plan;
  }
  EXPECT_GT(cuts, 20);
  // With at most one cut per history, 200 seeds must give 21 to 59, so cuts stay a minority.
  EXPECT_LT(cuts, 60);
}

// Bursts stay off unless asked for; asked for, some histories end with one: deliveries to one
// agent and its hooks, each started with the run before it, at most max_burst together.
TEST(Plan, BurstsAreDeliveriesToOneAgentWithItsHooksStartedTogether) {
  int with_bursts = 0;
  for (std::uint64_t seed = 0; seed < 100; ++seed) {
    for (const Operation& op : plan_history(seed, {}).operations)
      EXPECT_FALSE(op.with_previous);
    const Plan plan =
        plan_history(seed, {.agents = 0, .faults = {}, .concurrency = 4, .bursts = true});
    const Plan without = plan_history(seed, {});
    ASSERT_GE(plan.operations.size(), without.operations.size());
    // This form of std::equal reads as many operations from plan as without holds, so the size
    // check above must come first. A burst is appended and leaves the operations before it
    // unchanged.
    EXPECT_TRUE(
        std::equal(without.operations.begin(), without.operations.end(), plan.operations.begin()));
    if (plan.operations.size() == without.operations.size()) continue;
    ++with_bursts;
    const std::vector<Operation> burst(
        plan.operations.begin() + static_cast<std::ptrdiff_t>(without.operations.size()),
        plan.operations.end());
    // The limit includes the opening run, which is not itself marked with_previous.
    EXPECT_LE(burst.size(), max_burst);
    EXPECT_FALSE(burst.front().with_previous);
    for (std::size_t i = 1; i < burst.size(); ++i) {
      EXPECT_TRUE(burst[i].with_previous);
      EXPECT_EQ(burst[i].agent, burst.front().agent);
    }
    EXPECT_EQ(parse_plan(plan_text(plan)), plan);
  }
  EXPECT_GT(with_bursts, 10);
}

TEST(Plan, MalformedTextIsRefusedWithItsReason) {
  // Each reason is a fragment looked for in the exception's text, so the wording around it can
  // change freely.
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "SEED:AGENTS:CONCURRENCY:OPERATIONS"},
      {"1:1:c0", "SEED:AGENTS:CONCURRENCY:OPERATIONS"},  // the concurrency left out
      {"x:1:4:c0", "seed"},
      {"1:0:4:c0", "agents must be"},
      {"1:10:4:c0", "agents must be"},
      {"1:1:0:c0", "the concurrency must be 1 to 256"},
      {"1:1:257:c0", "the concurrency must be 1 to 256"},
      {"1:1:4:c1", "agent 1 of 1"},
      {"1:1:4:z0", "unknown command letter"},
      {"1:1:4:c0q3", "unknown field"},
      {"1:1:4:c0p5", "xDURATION"},
      {"1:1:4:c0k", "the kill"},
      {"1:1:4:c0,,c0", "empty operation"},
      // Numbers past their bounds, refused before anything is made of them.
      {"1:1:4:d0m1000000", "the message must be 1 to 999999"},
      {"1:1:4:d0m99999999999999999999", "the message must be 1 to 999999"},
      {"1:1:4:d0m0", "the message must be 1 to 999999"},
      {"1:1:4:d0", "a deliver needs its message"},
      {"1:1:4:c0m3", "only a deliver has a message"},
      {"1:1:4:d0m1,d0m1", "message 1 is sent twice"},
      {"1:1:4:c0w10001", "the delay must be 0 to 10000"},
      {"1:1:4:c0k30001", "the kill must be 0 to 30000"},
      {"1:1:4:c0p1x2147483648", "the pause's length must be 0 to 30000"},
      {"1:1:4:d0m1s5", "only a hook-check is read late"},
      {"1:1:4:c0k1.", "one to three decimals"},
      {"1:1:4:c0k1.2345", "one to three decimals"},
      {"1:1:4:c0k30000.001", "the kill must be 0 to 30000 ms"},
      {"1:1:4:c0n3x1", "only a deliver's input is written in pieces"},
      {"1:1:4:d0m1n1x1", "the input's pieces must be 2 to 16"},
      {"1:1:4:d0m1n3", "xGAP"},
      {"1:1:4:d0m1n3x1001", "the gap between pieces must be 0 to 1000"},
      {"1:1:4:c0b", "the first operation has no run before it"},
      {"1:1:4:c0tb0", "the crash point's call must be 1 to 100000"},
      {"1:1:4:c0ta100001", "the crash point's call must be 1 to 100000"},
      {"1:1:4:c0tx3", "a crash point reads tbN or taN, a power cut tpN"},
      {"1:1:4:c0tp0", "the power cut's call must be 1 to 100000"},
      {"1:1:4:c0tp3,d0m1tp4", "at most one power cut"},
      {"1:1:4:c0tp3ta4", "at most one fault at a call"},
      {"1:1:4:c0tb3ta4", "at most one fault at a call"},
      {"1:1:4:c0tb3ffsync.1.EIO", "at most one fault at a call"},
      {"1:1:4:c0fread.1.EIO", "'read' is no trapped call"},
      {"1:1:4:c0ffsync", "a failed call reads fNAME.N.ERROR"},
      {"1:1:4:c0ffsync.0.EIO", "the failed call must be 1 to 100000"},
      {"1:1:4:c0ffsync.1", "a failed call needs .ERROR"},
      {"1:1:4:c0ffsync.1.EPERM", "EIO, ENOSPC or EINTR, not 'EPERM'"},
      {"1:1:4:c0ffsync.1.EINTR", "fsync never fails with EINTR"},
      {"1:1:4:" +
           [] {
             std::string burst = "c0";
             // The opening c0 counts as well: with 32 more the burst has 33 runs, one too many.
             for (int i = 0; i < 32; ++i)
               burst += ",c0b";
             return burst;
           }(),
       "a burst holds at most 32 runs"},
  };
  for (const auto& c : cases) {
    try {
      parse_plan(c.text);
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run. An exception of another type would leave the loop and end the test.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos)
          << c.text << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace explore
