// The judgement on hand-made histories: each kind of violation from the runs that show it, and
// the cases the contract allows (a killed hook shows a message again later; a killed deliver is
// never lost).
#include "explore/judge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "explore/body.hpp"
#include "support/evidence/run_transcript.hpp"

namespace explore {
namespace {

// Shared by the plan and by the bodies the hooks show. The judge rebuilds each body from
// plan.seed, so a different seed on either side would turn every shown body into a corrupted one.
constexpr std::uint64_t seed = 42;

// A run's fault at a call, as the trap met it.
enum class AtCall { none, crashed, failed, cut_the_power, cut_by_power };

struct Run {
  Command command;
  int agent;
  int message;  // deliver: its message; hooks: the message they show (0: none)
  Ending ending = Ending::completed;
  int status = 0;
  std::string extra_output = {};  // more output of a hook
  std::size_t padding = 0;        // spaces on both sides of the message inside the reply
  // The output ends after this many bytes (a kill, or the output limit) ...
  std::size_t cut_at = std::string::npos;
  std::size_t dropped = 0;  // ... and this many more were written past the output limit
  Phase phase = Phase::history;
  AtCall at_call = AtCall::none;
};

struct JudgeCase {
  std::string name;
  int agents;
  std::vector<Run> runs;
  std::vector<ViolationKind> expected;
  bool killed_or_paused = false;
  DrainMarkers markers = {false, true, false};
  std::vector<bool> has_messages_at_quiescence = {};  // per agent; none: not read
};

void PrintTo(const JudgeCase& row, std::ostream* out) {
  *out << row.name;
}

Run deliver(int agent, int message, Ending ending = Ending::completed, int status = 0) {
  return {Command::deliver, agent, message, ending, status};
}
Run check(int agent, int message, Ending ending = Ending::completed, int status = 0) {
  return {Command::hook_check, agent, message, ending, status};
}
// Killed right before its call 37, an fdatasync of the spool's log.
Run crashed(Run run) {
  run.ending = Ending::killed;
  run.status = -1;
  run.at_call = AtCall::crashed;
  return run;
}
// Cut the power right after its call 37, an fdatasync of the spool's log; the runs after it in
// the row start after the cut.
Run cut_power(Run run) {
  run.ending = Ending::killed;
  run.status = -1;
  run.at_call = AtCall::cut_the_power;
  return run;
}
// Under way at the power cut, killed with it.
Run cut_by_power(Run run) {
  run.ending = Ending::killed;
  run.status = -1;
  run.at_call = AtCall::cut_by_power;
  return run;
}
// Its call 12, an fdatasync, failed with ENOSPC.
Run failed(Run run) {
  run.at_call = AtCall::failed;
  return run;
}

// The plan and outcome the rows describe: each deliver planned with its message and recipient,
// each hook showing its message inside a reply such as the reference writes.
std::pair<Plan, HistoryOutcome> history_of(const JudgeCase& row) {
  Plan plan;
  plan.seed = seed;
  plan.agents = row.agents;
  HistoryOutcome outcome;
  outcome.anything_killed_or_paused = row.killed_or_paused;
  for (const Run& run : row.runs) {
    RunRecord record;
    record.command = run.command;
    record.phase = run.phase;
    record.agent = run.agent;
    record.ending = run.ending;
    record.transcript.ending.kind = support::RunEnding::Kind::exited;
    record.transcript.ending.exit_status = run.status;
    const common::syscall_trap::Call sync{0, 4242, "fdatasync", "fdatasync(5 </h/spool.db-wal>)"};
    record.start = std::chrono::microseconds(10 * outcome.runs.size());
    record.end = record.start + std::chrono::microseconds(5);
    if (run.at_call == AtCall::cut_the_power) {
      record.crashed = true;
      record.planned.call_fault = CallFault::power_cut;
      record.crash_call = sync;
      record.crash_call->index = 37;
      outcome.power_cut = PowerCutRecord{
          outcome.runs.size(), record.crash_call, record.end, {{".kiv/spool.db-wal", 8272, 0}}};
    } else if (run.at_call == AtCall::cut_by_power) {
      record.cut_by_power = true;
    } else if (run.at_call == AtCall::crashed) {
      record.crashed = true;
      record.planned.call_fault = CallFault::crash_before;
      record.crash_call = sync;
      record.crash_call->index = 37;
    } else if (run.at_call == AtCall::failed) {
      record.failed_call = sync;
      record.failed_call->index = 12;
      record.error_given = ENOSPC;
    }
    if (run.command == Command::deliver) {
      record.message = run.message;
      plan.operations.push_back(
          {.command = Command::deliver, .agent = run.agent, .message = run.message});
    } else {
      std::string output = R"({"hookSpecificOutput":{"additionalContext":"<vek_messages>)";
      output += std::string(run.padding, ' ');
      if (run.message != 0)
        output += "<message from=\\\"x\\\">" + message_body(seed, run.message) + "</message>";
      output += std::string(run.padding, ' ');
      output += run.extra_output + R"(</vek_messages>"}})";
      output = output.substr(0, run.cut_at);
      record.transcript.standard_output = support::compacted_copy(output, run.dropped);
      record.stdout_bytes = std::move(output);
      record.stdout_dropped = run.dropped;
    }
    outcome.runs.push_back(std::move(record));
  }
  outcome.markers.assign(static_cast<std::size_t>(row.agents), row.markers);
  outcome.has_messages_at_quiescence = row.has_messages_at_quiescence;
  return {plan, outcome};
}

// Cut short by three characters, so the number can no longer be read from it.
std::string torn(int message) {
  std::string body = message_body(seed, message);
  return body.substr(0, body.size() - 3);
}

// The whole form kept, one letter gone: an altered body, not a fragment.
std::string letter_dropped(int message) {
  std::string body = message_body(seed, message);
  return body.erase(12, 1);
}

// A run that shows `text` in its reply beside message `message` (0: none).
Run check_showing(int agent, int message, const std::string& text) {
  Run run = check(agent, message);
  run.extra_output = text;
  return run;
}

// Swapping between 'a' and 'b' makes sure the character really changes, whatever stood there. The
// length stays the same, unlike that of a torn body.
std::string altered(int message) {
  std::string body = message_body(seed, message);
  body[12] = body[12] == 'a' ? 'b' : 'a';
  return body;
}

class Judgement : public testing::TestWithParam<JudgeCase> {};

TEST_P(Judgement, NamesExactlyTheViolationsOfTheHistory) {
  const JudgeCase& row = GetParam();
  const auto [plan, outcome] = history_of(row);
  std::vector<ViolationKind> kinds;
  for (const Violation& violation : judge(plan, outcome))
    kinds.push_back(violation.kind);
  // Both lists are sorted, so the order of findings does not matter but their number does: one
  // expected marker against two found fails.
  std::sort(kinds.begin(), kinds.end());
  std::vector<ViolationKind> expected = row.expected;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kinds, expected);
}

using K = ViolationKind;
const Ending killed = Ending::killed;

INSTANTIATE_TEST_SUITE_P(
    Histories, Judgement,
    testing::Values(
        JudgeCase{"delivered_once", 1, {deliver(0, 1), check(0, 1)}, {}},
        JudgeCase{"sent_and_never_shown_is_lost", 1, {deliver(0, 1), check(0, 0)}, {K::lost}},
        JudgeCase{"shown_only_by_a_killed_hook_is_not_lost",
                  1,
                  {deliver(0, 1), check(0, 1, killed)},
                  {},
                  true},
        JudgeCase{"killed_deliver_never_shown_is_not_lost",
                  1,
                  {deliver(0, 1, killed), check(0, 0)},
                  {},
                  true},
        JudgeCase{"refused_deliver_is_not_lost_but_a_status",
                  1,
                  {deliver(0, 1, Ending::completed, 1)},
                  {K::status}},
        JudgeCase{"refused_deliver_in_a_history_with_kills_is_allowed",
                  1,
                  {deliver(0, 1, Ending::completed, 1)},
                  {},
                  true},
        JudgeCase{"shown_by_two_completed_hooks_is_repeated",
                  1,
                  {deliver(0, 1), check(0, 1), check(0, 1)},
                  {K::repeated}},
        JudgeCase{"shown_by_a_killed_hook_and_again_is_at_least_once",
                  1,
                  {deliver(0, 1), check(0, 1, killed), check(0, 1)},
                  {},
                  true},
        JudgeCase{"shown_to_another_agent_is_misdelivered",
                  2,
                  {deliver(1, 1), check(0, 1)},
                  {K::misdelivered}},
        JudgeCase{
            "hook_exiting_1_is_a_status", 1, {check(0, 0, Ending::completed, 1)}, {K::status}},
        JudgeCase{"killed_hook_status_is_not_judged", 1, {check(0, 0, killed, -1)}, {}, true},
        JudgeCase{"run_past_the_bound_is_hung", 1, {check(0, 0, Ending::hung)}, {K::hung}},
        JudgeCase{
            "has_messages_left_after_the_drain", 1, {}, {K::marker}, false, {true, true, false}},
        JudgeCase{
            "idle_ready_missing_after_hook_idle", 1, {}, {K::marker}, false, {false, false, false}},
        JudgeCase{"idle_ready_left_after_hook_check",
                  2,
                  {},
                  {K::marker, K::marker},
                  false,
                  {false, true, true}},
        JudgeCase{"output_held_open_by_a_leftover_is_held_not_hung",
                  1,
                  {check(0, 0, Ending::output_held)},
                  {K::held}}),
    [](const testing::TestParamInfo<JudgeCase>& row) { return row.param.name; });

// Faults at calls: a failure reported must be a failure, a run whose own call failed may fail,
// and a crash point excuses no later run's status.
INSTANTIATE_TEST_SUITE_P(
    FaultsAtCalls, Judgement,
    testing::Values(
        JudgeCase{"failed_deliver_shown_later_is_phantom",
                  1,
                  {failed(deliver(0, 1, Ending::completed, 3)), check(0, 1)},
                  {K::phantom}},
        JudgeCase{"failed_deliver_never_shown_is_as_reported",
                  1,
                  {failed(deliver(0, 1, Ending::completed, 1)), check(0, 0)},
                  {}},
        JudgeCase{"refused_deliver_shown_later_is_phantom_and_status",
                  1,
                  {deliver(0, 1, Ending::completed, 1), check(0, 1)},
                  {K::phantom, K::status}},
        JudgeCase{"deliver_whose_call_failed_but_exited_0_must_be_shown",
                  1,
                  {failed(deliver(0, 1)), check(0, 0)},
                  {K::lost}},
        JudgeCase{"hook_whose_own_call_failed_may_fail",
                  1,
                  {failed(check(0, 0, Ending::completed, 1))},
                  {}},
        JudgeCase{"deliver_refused_beside_another_runs_failed_call_is_as_reported",
                  1,
                  {failed(check(0, 0)), deliver(0, 1, Ending::completed, 1), check(0, 0)},
                  {}},
        JudgeCase{"hook_failing_beside_another_runs_failed_call_is_a_status",
                  1,
                  {failed(check(0, 0)), check(0, 0, Ending::completed, 1)},
                  {K::status}},
        JudgeCase{"shown_by_a_hook_whose_call_failed_and_again_is_at_least_once",
                  1,
                  {deliver(0, 1), failed(check(0, 1)), check(0, 1)},
                  {}},
        JudgeCase{"shown_twice_beside_a_hook_whose_call_failed_is_repeated",
                  1,
                  {deliver(0, 1), failed(check(0, 1)), check(0, 1), check(0, 1)},
                  {K::repeated}},
        JudgeCase{"hook_failing_after_a_crash_point_is_a_status",
                  1,
                  {crashed(check(0, 0)), check(0, 0, Ending::completed, 1)},
                  {K::status}},
        JudgeCase{"deliver_failing_after_a_crash_point_is_a_status",
                  1,
                  {crashed(check(0, 0)), deliver(0, 1, Ending::completed, 1)},
                  {K::status}},
        JudgeCase{"crashed_deliver_never_shown_is_not_lost",
                  1,
                  {crashed(deliver(0, 1)), check(0, 0)},
                  {}},
        JudgeCase{"shown_by_a_hook_killed_at_its_crash_point_and_again_is_at_least_once",
                  1,
                  {deliver(0, 1), crashed(check(0, 1)), check(0, 1)},
                  {}}),
    [](const testing::TestParamInfo<JudgeCase>& row) { return row.param.name; });

// The reply that shows message 1, as history_of writes it.
std::string reply_with_message_1() {
  JudgeCase row{"", 1, {check(0, 1)}, {}};
  return history_of(row).second.runs[0].output();
}

// Cuts short, for the kill and the output limit: inside the body, `more` bytes into it, and
// right before the reply's last brace (the body whole, the reply not).
std::size_t cut_in_body(std::size_t more) {
  return reply_with_message_1().find(message_body(seed, 1)) + more;
}
std::size_t cut_before_last_brace() {
  return reply_with_message_1().size() - 1;
}

Run cut(Run run, std::size_t at, std::size_t dropped = 0) {
  run.cut_at = at;
  run.dropped = dropped;
  return run;
}

// What the judgement reads is the whole output as captured, not what the report shows of it,
// and a reply cut short counts as the contract says.
INSTANTIATE_TEST_SUITE_P(
    CutReplies, Judgement,
    testing::Values(
        // A correct reply padded far past the report's head and tail of 64 KiB each.
        JudgeCase{"padded_reply_is_judged_whole",
                  1,
                  [] {
                    Run padded = check(0, 1);
                    padded.padding = 200 << 10;
                    return std::vector{deliver(0, 1), padded};
                  }(),
                  {}},
        // Killed inside the body, shown again later: the torn body is the kill's, not corrupted.
        JudgeCase{"torn_reply_of_a_killed_run_is_not_corrupted",
                  1,
                  {deliver(0, 1), cut(check(0, 1, killed), cut_in_body(9)), check(0, 1)},
                  {},
                  true},
        // Flagged delivered, killed with the body out but the reply not whole, never shown
        // again: the message is lost.
        JudgeCase{"incomplete_reply_of_a_flag_first_product_is_lost",
                  1,
                  {deliver(0, 1), cut(check(0, 1, killed), cut_before_last_brace()), check(0, 0)},
                  {K::lost},
                  true},
        // Past the output limit, the body may lie in what was not kept: not lost, and a body
        // cut by the limit is not corrupted.
        JudgeCase{"body_beyond_the_output_limit_is_not_lost",
                  1,
                  {deliver(0, 1), cut(check(0, 0), 30, 1 << 20)},
                  {}},
        JudgeCase{"body_cut_by_the_output_limit_is_not_corrupted",
                  1,
                  {deliver(0, 1), cut(check(0, 1), cut_in_body(9), 1 << 20)},
                  {}}),
    [](const testing::TestParamInfo<JudgeCase>& row) { return row.param.name; });

// Only a string with a body's whole form can be a body: a preview line that quotes a body's
// first 24 characters was called corrupted ("which is no body that was sent"), though the body
// itself was shown whole beside it. A fragment is not a showing either: a message shown only as
// one is lost.
INSTANTIATE_TEST_SUITE_P(
    Fragments, Judgement,
    testing::Values(
        JudgeCase{"preview_of_a_body_beside_it_is_no_body",
                  1,
                  {deliver(0, 1),
                   check_showing(0, 1, "\\npreview: " + message_body(seed, 1).substr(0, 24))},
                  {}},
        JudgeCase{"message_shown_only_torn_is_lost_not_corrupted",
                  1,
                  {deliver(0, 1), check_showing(0, 0, "<message>" + torn(1) + "</message>")},
                  {K::lost}}),
    [](const testing::TestParamInfo<JudgeCase>& row) { return row.param.name; });

Run drain_check(int agent, int message) {
  Run run = check(agent, message);
  run.phase = Phase::drain;
  return run;
}

// A marker the drain could not tell present or absent (a perch the product made unreadable) is
// no answer a host could act on: it is a marker violation that gives the system's reason.
TEST(Judgement, AMarkerThatCannotBeReadIsAMarkerViolationWithItsReason) {
  const JudgeCase row{"unreadable",         1,      {deliver(0, 1), check(0, 1)}, {}, false,
                      {false, true, false}, {false}};
  auto [plan, outcome] = history_of(row);
  ASSERT_TRUE(judge(plan, outcome).empty());
  outcome.unreadable_markers.push_back("/h/.kiv/vekery/agent-0/.idle-ready: Permission denied");
  const std::vector<Violation> violations = judge(plan, outcome);
  ASSERT_EQ(violations.size(), 1U);
  EXPECT_EQ(violations[0].kind, ViolationKind::marker);
  EXPECT_NE(violations[0].detail.find(".idle-ready: Permission denied"), std::string::npos)
      << violations[0].detail;
}

// At quiescence, a stored message not shown yet must have the sentinel up: a hook-idle that
// lowered it while a message waited went unseen when the drain's checks read the spool anyway.
INSTANTIATE_TEST_SUITE_P(
    Quiescence, Judgement,
    testing::Values(JudgeCase{"sentinel_down_while_a_stored_message_waits",
                              1,
                              {deliver(0, 1), drain_check(0, 1)},
                              {K::marker},
                              false,
                              {false, true, false},
                              {false}},
                    JudgeCase{"sentinel_up_while_a_stored_message_waits",
                              1,
                              {deliver(0, 1), drain_check(0, 1)},
                              {},
                              false,
                              {false, true, false},
                              {true}},
                    JudgeCase{"sentinel_down_once_every_message_was_shown",
                              1,
                              {deliver(0, 1), check(0, 1)},
                              {},
                              false,
                              {false, true, false},
                              {false}},
                    // Only the recipient's sentinel counts, and a refused deliver stored nothing.
                    JudgeCase{
                        "sentinel_of_each_agent_for_its_own_messages",
                        2,
                        {deliver(1, 1), deliver(0, 2, Ending::completed, 1), drain_check(1, 1)},
                        {K::status},
                        false,
                        {false, true, false},
                        {false, true}}),
    [](const testing::TestParamInfo<JudgeCase>& row) { return row.param.name; });

// A power cut drops what was not synced: a message shown before it may come again after it, but
// an acknowledged delivery must survive it, and the runs after it must still succeed.
INSTANTIATE_TEST_SUITE_P(
    PowerCuts, Judgement,
    testing::Values(JudgeCase{"shown_before_the_cut_and_again_after_it_is_not_repeated",
                              1,
                              {deliver(0, 1), check(0, 1), cut_power(check(0, 0)), check(0, 1)},
                              {}},
                    JudgeCase{"shown_twice_after_the_cut_is_repeated",
                              1,
                              {deliver(0, 1), cut_power(check(0, 0)), check(0, 1), check(0, 1)},
                              {K::repeated}},
                    JudgeCase{"acknowledged_before_the_cut_and_never_shown_is_lost",
                              1,
                              {deliver(0, 1), cut_power(check(0, 0)), check(0, 0)},
                              {K::lost}},
                    JudgeCase{"deliver_under_way_at_the_cut_may_be_lost",
                              1,
                              {cut_by_power(deliver(0, 1)), cut_power(check(0, 0)), check(0, 0)},
                              {}},
                    JudgeCase{"deliver_refused_after_the_cut_is_status",
                              1,
                              {cut_power(check(0, 0)), deliver(0, 1, Ending::completed, 1)},
                              {K::status}},
                    JudgeCase{
                        "hook_failing_after_the_cut_is_status",
                        1,
                        {deliver(0, 1), cut_power(check(0, 0)), check(0, 1, Ending::completed, 1)},
                        {K::status}}),
    [](const testing::TestParamInfo<JudgeCase>& row) { return row.param.name; });

TEST(Judgement, ViolationNamesThePowerCutAndWhatItSetBack) {
  const JudgeCase row{"lost", 1, {deliver(0, 1), cut_power(check(0, 0)), check(0, 0)}, {}};
  const auto [plan, outcome] = history_of(row);
  const std::vector<Violation> violations = judge(plan, outcome);
  ASSERT_EQ(violations.size(), 1U);
  EXPECT_EQ(violations[0].kind, ViolationKind::lost);
  EXPECT_NE(violations[0].detail.find(
                "after run 2 (hook-check explore-agent-1) cut the power right after call 37, "
                "fdatasync(5 </h/spool.db-wal>), which set back .kiv/spool.db-wal (8272 -> 0 "
                "bytes)"),
            std::string::npos)
      << violations[0].detail;
}

// A shown body with a body's whole form that is not byte for byte one that was sent: altered,
// a letter dropped, or never sent.
TEST(Judgement, BodiesThatWereNotSentAreCorrupted) {
  for (const std::string& shown :
       {letter_dropped(1), altered(1), message_body(seed, 7), message_body(seed + 1, 1)}) {
    JudgeCase row{"corrupted", 1, {deliver(0, 1), check(0, 1)}, {}};
    row.runs.push_back(check(0, 0));
    row.runs.back().extra_output = "<message>" + shown + "</message>";
    const auto [plan, outcome] = history_of(row);
    const std::vector<Violation> violations = judge(plan, outcome);
    ASSERT_EQ(violations.size(), 1U) << shown;
    EXPECT_EQ(violations[0].kind, ViolationKind::corrupted) << shown;
    // Quoted, a large body by its head.
    EXPECT_NE(violations[0].detail.find(shown.substr(0, 64)), std::string::npos)
        << violations[0].detail;
  }
}

// A history that shows several kinds is named by one of them whatever order its runs met in:
// the same lease fault was reported as repeated, lost or marker depending on the seed.
TEST(Judgement, SeveralKindsComeInOneOrderOfPrecedence) {
  const struct {
    JudgeCase row;
    std::vector<ViolationKind> in_order;
  } cases[] = {
      {{"", 1, {deliver(0, 1), check(0, 0, Ending::completed, 1)}, {}, false, {true, true, false}},
       {K::status, K::lost, K::marker}},
      {{"",
        1,
        {deliver(0, 1), deliver(0, 2), check(0, 2), check(0, 2)},
        {},
        false,
        {true, true, false}},
       {K::repeated, K::lost, K::marker}},
      {{"", 1, {check(0, 0, Ending::hung), deliver(0, 1), check_showing(0, 0, altered(1))}, {}},
       {K::hung, K::corrupted, K::lost}},
  };
  for (const auto& c : cases) {
    const auto [plan, outcome] = history_of(c.row);
    std::vector<ViolationKind> kinds;
    for (const Violation& violation : judge(plan, outcome))
      kinds.push_back(violation.kind);
    EXPECT_EQ(kinds, c.in_order);
  }
}

// A violation names the message and the runs involved, so the report can show them.
TEST(Judgement, ViolationNamesItsMessageAndRuns) {
  // Four runs, of which indexes 1 and 3 show message 3. Index 2 shows nothing and has to be left
  // out, and the deliver at index 0 is not among the runs named either.
  const JudgeCase row{"repeated", 1, {deliver(0, 3), check(0, 3), check(0, 0), check(0, 3)}, {}};
  const auto [plan, outcome] = history_of(row);
  const std::vector<Violation> violations = judge(plan, outcome);
  ASSERT_EQ(violations.size(), 1U);
  EXPECT_EQ(violations[0].messages, std::vector<int>{3});
  EXPECT_EQ(violations[0].runs, (std::vector<std::size_t>{1, 3}));
  // The detail counts runs from one, so indexes 1 and 3 read as run 2 and run 4.
  EXPECT_NE(violations[0].detail.find("run 2 (hook-check explore-agent-1), run 4"),
            std::string::npos)
      << violations[0].detail;
}

// A violation after faults at calls names each: the call, its index, its arguments, the error.
TEST(Judgement, ViolationNamesTheFaultsAtCallsBeforeIt) {
  const JudgeCase row{
      "phantom",
      1,
      {crashed(check(0, 0)), failed(deliver(0, 1, Ending::completed, 3)), check(0, 1)},
      {}};
  const auto [plan, outcome] = history_of(row);
  const std::vector<Violation> violations = judge(plan, outcome);
  ASSERT_EQ(violations.size(), 1U);
  EXPECT_EQ(violations[0].kind, ViolationKind::phantom);
  EXPECT_EQ(violations[0].messages, std::vector<int>{1});
  const std::string& detail = violations[0].detail;
  EXPECT_NE(detail.find("run 2 (deliver explore-agent-1) completed with exit status 3"),
            std::string::npos)
      << detail;
  EXPECT_NE(detail.find("after run 1 (hook-check explore-agent-1) killed right before call 37, "
                        "fdatasync(5 </h/spool.db-wal>)"),
            std::string::npos)
      << detail;
  EXPECT_NE(detail.find("run 2 (deliver explore-agent-1) call 12, fdatasync(5 </h/spool.db-wal>), "
                        "failed with ENOSPC"),
            std::string::npos)
      << detail;
}

}  // namespace
}  // namespace explore
