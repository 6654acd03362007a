// The suite's verdicts on products that are wrong in one way each: the suite built against
// vek_faulty (which breaks what HOOK_CHAIN_FAULT names) and against a product that does not exist
// must fail exactly the tests that guard the broken behaviour, each with its exact message, pass
// the others, and leave nothing in the temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/system_error.hpp"
#include "common/testing/scratch_directory.hpp"
#include "faults.hpp"
#include "report_reading.hpp"

namespace faults {
namespace {

namespace fs = std::filesystem;

// The names of the suite's seven tests, which the checks below walk one by one. Its size also
// feeds the expected count of passes, so a test added to the suite and not to this list makes
// every row fail on its totals, and a renamed one fails for lack of a result line.
constexpr std::array all_tests = {
    "full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready",
    "hook_check_drains_pending_message",  "hook_check_no_messages_returns_empty",
    "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
    "session_cache_populated_on_lookup",
};

// One test that a fault must break, with the whole text it must fail with. The name has to be
// spelled as in all_tests: the lookup goes from that list to these entries, so an entry under
// another name is never found, and the test it was meant for is then expected to pass.
struct ExpectedFailure {
  std::string test;
  std::string message;
  // The message follows the path of the test's sandbox home (random, in the run's TMPDIR).
  bool after_home = false;
};

// Compares exactly, except that a message which opens with the sandbox home may hold any six
// characters where the home's random letters stand. The text before and after them is still fixed.
bool message_matches(const ExpectedFailure& expected, const std::string& message,
                     const fs::path& tmpdir) {
  if (!expected.after_home) return message == expected.message;
  // Only the TMPDIR part and the `.tmp` prefix of the home can be known beforehand, since the
  // suite picks the rest while it runs.
  const std::string home_start = tmpdir.string() + "/.tmp";
  constexpr std::size_t name_letters = 6;
  // The length test comes first because a right start and a right end alone would let extra text
  // through between them, or let the two overlap. With a tmpdir of /tmp/t the start has 11
  // characters and the message of check-loops-idle-ready has 70, so only a message of 11 + 6 + 70
  // = 87 characters can match.
  return message.size() == home_start.size() + name_letters + expected.message.size() &&
         message.starts_with(home_start) && message.ends_with(expected.message);
}

// One row of the table: a fault and everything the suite must say about it. A test not named in
// the row must pass.
struct FaultCase {
  std::string fault;  // HOOK_CHAIN_FAULT; "missing product" runs the suite built against no product
  // Empty when the suite must pass as a whole. Each test may stand here once at most: the size is
  // compared with the report's count of failed tests, and the lookup by name takes the first entry
  // it finds.
  std::vector<ExpectedFailure> failures;
};

// gtest names a failing row by this rather than by its bytes.
void PrintTo(const FaultCase& row, std::ostream* out) {
  *out << row.fault;
}

// Builds the text of a failed equality check. Left is the value the scenario got and right the one
// it wanted, so an exit status of 1 is written as "1", "0".
std::string unequal(std::string_view text, std::string_view left, std::string_view right) {
  std::string message = "assertion `left == right` failed";
  // A check without a text of its own has no colon after "failed": unequal("", "1", "0") gives the
  // headline, then "  left: 1", then " right: 0". This is why the same wrong exit status has
  // different messages in different tests.
  if (!text.empty()) message += ": " + std::string(text);
  return message + "\n  left: " + std::string(left) + "\n right: " + std::string(right);
}

// Builds the reply a faulty hook-check prints, byte for byte, because the failure messages quote
// it whole. Nothing is escaped for JSON or XML, so the arguments must be plain text that needs no
// escaping.
std::string reply(std::string_view outer_key, std::string_view wrapper, std::string_view body) {
  std::string inner = "<" + std::string(wrapper) + ">";
  // An empty body leaves out the message element too, not just its text: the reply then holds
  // <vek_messages></vek_messages>. Having no body in it, that reply is the same for both tests
  // that check-reply-without-body breaks, though they send different messages.
  if (!body.empty()) inner += "<message>" + std::string(body) + "</message>";
  inner += "</" + std::string(wrapper) + ">";
  return "{\"" + std::string(outer_key) + "\":{\"additionalContext\":\"" + inner + "\"}}";
}

// The body of the message that hook_check_drains_pending_message puts in the spool. It must stay
// equal to the scenario's own text, since the expected replies quote it.
constexpr std::string_view drain_body = "Hello from integration test";

// The rows with no failures come first: the sound product, the variants the contract allows, and
// the faults that one run at a time cannot show. Then come the faults of hook-check, hook-idle,
// the session cache and deliver, and last the absent product. The order of failures within a row
// is free, as they are looked up by test name. A product ended by a signal shows as exit status -1
// in the messages.
std::vector<FaultCase> fault_table() {
  // Only the two tests whose exit check carries this text use it; the other tests that run
  // hook-check compare its status without a text, hence the unequal("", ...) entries beside it.
  const std::string hook_check_exit = "hook-check should always exit 0";
  return {
      {"none", {}},
      // Part of the contract's leeway: each of these must still pass every test.
      {"check-prints-newline", {}},
      {"check-leaves-dangling-sentinel", {}},
      {"idle-marker-as-directory", {}},
      // Signals sent to the suite that are no interruption: taken no notice of.
      {"idle-signals-its-parent", {}},
      {"idle-renames-inbox-file", {}},
      {"cache-as-line", {}},
      {"cache-as-absolute-link", {}},
      // Faults of overlapping, dying or stalled runs: one run at a time, nothing shows.
      {"check-shows-unreserved", {}},
      {"check-flags-before-reply", {}},
      {"check-leaves-stale-lock", {}},
      {"deliver-raises-sentinel-first", {}},
      {"deliver-drops-when-busy", {}},
      {"deliver-stores-body-in-two-commits", {}},
      {"check-and-deliver-deadlock", {}},
      {"idle-lowers-sentinel-while-pending", {}},
      {"check-shows-one-per-run", {}},
      {"check-leases-for-a-second", {}},
      // Faults at a product's system calls: without them, nothing shows.
      {"check-locks-between-calls", {}},
      {"deliver-fails-after-commit", {}},
      // Faults of an input in pieces or a large reply read late: one write, small replies.
      {"deliver-reads-until-would-block", {}},
      {"check-drops-what-does-not-fit", {}},

      {"check-prints-braces",
       {{"hook_check_no_messages_returns_empty",
         "hook-check with no messages should produce empty stdout, got: {}"}}},
      {"check-reply-without-hook-output",
       {{"hook_check_drains_pending_message",
         "hook-check should output hookSpecificOutput JSON, got: " +
             reply("hookOutput", "vek_messages", drain_body)}}},
      {"check-reply-without-body",
       {{"hook_check_drains_pending_message",
         "hook-check should include message body in output, got: " +
             reply("hookSpecificOutput", "vek_messages", "")},
        {"full_hook_chain_deliver_check_idle",
         "hook-check should output the delivered message, got: " +
             reply("hookSpecificOutput", "vek_messages", "")}}},
      {"check-reply-without-wrapper",
       {{"hook_check_drains_pending_message",
         "hook-check should wrap messages in vek_messages XML, got: " +
             reply("hookSpecificOutput", "messages", drain_body)}}},
      {"check-deletes-delivered-rows",
       {{"hook_check_drains_pending_message",
         unequal("spool message should be marked delivered after hook-check", "0", "1")}}},
      {"check-turns-spool-into-view",
       {{"hook_check_drains_pending_message",
         "messages is a view, not an ordinary table: not read"}}},
      {"check-generates-delivered",
       {{"hook_check_drains_pending_message",
         "messages.delivered is a generated column, not an ordinary one: not read"}}},
      {"check-relabels-index",
       {{"hook_check_drains_pending_message",
         unequal("spool message should be marked delivered after hook-check", "0", "1")}}},
      {"check-keeps-has-messages",
       {{"hook_check_drains_pending_message",
         ".has-messages sentinel should be cleared after hook-check drain"},
        {"full_hook_chain_deliver_check_idle",
         "assertion failed: !perch.join(\".has-messages\").exists()"}}},
      {"check-keeps-idle-ready",
       {{"hook_check_clears_idle_ready",
         ".idle-ready should be cleared by hook-check (agent is busy)"}}},
      // Neither present nor absent: the check fails with the system's own description.
      {"check-loops-idle-ready",
       {{"hook_check_clears_idle_ready",
         "/.kiv/vekery/idle-agent/.idle-ready: Too many levels of symbolic links", true}}},
      {"check-sets-idle-ready",
       {{"hook_check_clears_idle_ready",
         ".idle-ready should be cleared by hook-check (agent is busy)"},
        {"full_hook_chain_deliver_check_idle",
         "assertion failed: !perch.join(\".idle-ready\").exists()"}}},
      {"check-leaves-row-undelivered",
       {{"hook_check_drains_pending_message",
         unequal("spool message should be marked delivered after hook-check", "0", "1")}}},
      // The message quotes what the suite kept and says how much it did not.
      {"check-floods-stdout",
       {{"hook_check_no_messages_returns_empty",
         "hook-check with no messages should produce empty stdout, got: " +
             std::string(common::child_process::default_capture_limit, 'x') + " [" +
             std::to_string(faults::flood_bytes - common::child_process::default_capture_limit) +
             " bytes not kept]"}}},
      {"check-exits-1",
       {{"hook_check_no_messages_returns_empty", unequal(hook_check_exit, "1", "0")},
        {"hook_check_drains_pending_message", unequal(hook_check_exit, "1", "0")},
        {"hook_check_clears_idle_ready", unequal("", "1", "0")},
        {"session_cache_populated_on_lookup", unequal("", "1", "0")},
        {"full_hook_chain_deliver_check_idle", unequal("", "1", "0")}}},
      {"check-killed-by-signal",
       {{"hook_check_no_messages_returns_empty", unequal(hook_check_exit, "-1", "0")},
        {"hook_check_drains_pending_message", unequal(hook_check_exit, "-1", "0")},
        {"hook_check_clears_idle_ready", unequal("", "-1", "0")},
        {"session_cache_populated_on_lookup", unequal("", "-1", "0")},
        {"full_hook_chain_deliver_check_idle", unequal("", "-1", "0")}}},

      {"idle-exits-1",
       {{"hook_idle_sets_idle_ready", unequal("hook-idle should always exit 0", "1", "0")},
        {"hook_idle_leaves_messages_for_poll", unequal("", "1", "0")},
        {"full_hook_chain_deliver_check_idle", unequal("", "1", "0")}}},
      {"idle-links-marker-out-and-exits-1",
       {{"hook_idle_sets_idle_ready", unequal("hook-idle should always exit 0", "1", "0")},
        {"hook_idle_leaves_messages_for_poll", unequal("", "1", "0")},
        {"full_hook_chain_deliver_check_idle", unequal("", "1", "0")}}},
      {"idle-skips-marker",
       {{"hook_idle_sets_idle_ready", ".idle-ready should be set by hook-idle"},
        {"hook_idle_leaves_messages_for_poll",
         ".idle-ready should be set after hook-idle completes"},
        {"full_hook_chain_deliver_check_idle", ".idle-ready should be set after hook-idle"}}},
      {"idle-prints-newline",
       {{"hook_idle_leaves_messages_for_poll",
         "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: \n"}}},
      {"idle-empties-inbox",
       {{"hook_idle_leaves_messages_for_poll",
         unequal("inbox message should remain for poll to deliver", "0", "1")}}},
      {"idle-adds-inbox-file",
       {{"hook_idle_leaves_messages_for_poll",
         unequal("inbox message should remain for poll to deliver", "2", "1")}}},
      {"idle-repeats-drained",
       {{"full_hook_chain_deliver_check_idle",
         "hook-idle should NOT re-output already drained messages"}}},

      {"cache-missing",
       {{"session_cache_populated_on_lookup",
         "session cache should be populated after hook-check lookup"}}},
      {"cache-only-agent-id",
       {{"session_cache_populated_on_lookup",
         "session cache should contain the session_id, got: cache-agent"}}},
      {"cache-only-session-id",
       {{"session_cache_populated_on_lookup",
         "session cache should map session_id to vek_id, got: test-session-cache-006"}}},
      {"cache-empty",
       {{"session_cache_populated_on_lookup",
         "session cache should contain the session_id, got: "}}},
      {"cache-invalid-utf8",
       {{"session_cache_populated_on_lookup",
         ".session-cache is not valid UTF-8: ill-formed sequence at byte 23"}}},

      {"deliver-exits-1-silently",
       {{"full_hook_chain_deliver_check_idle",
         unequal("deliver should exit 0, stderr: ", "1", "0")}}},
      {"deliver-exits-1-with-reason",
       {{"full_hook_chain_deliver_check_idle",
         unequal("deliver should exit 0, stderr: vek: spool is locked\n", "1", "0")}}},
      {"deliver-skips-sentinel",
       {{"full_hook_chain_deliver_check_idle", ".has-messages should be set after deliver"}}},

      {"missing product",
       {{"hook_check_no_messages_returns_empty",
         "failed to spawn hook-check: No such file or directory"},
        {"hook_check_drains_pending_message",
         "failed to spawn hook-check: No such file or directory"},
        {"hook_check_clears_idle_ready", "failed to spawn hook-check: No such file or directory"},
        {"session_cache_populated_on_lookup",
         "failed to spawn hook-check: No such file or directory"},
        {"hook_idle_sets_idle_ready", "failed to spawn hook-idle: No such file or directory"},
        {"hook_idle_leaves_messages_for_poll",
         "failed to spawn hook-idle: No such file or directory"},
        {"full_hook_chain_deliver_check_idle", "deliver failed: No such file or directory"}}},
  };
}

// Needs no state of its own: each row makes its own directory and runs the suite afresh, so rows
// do not depend on one another or on their order.
class FaultTable : public testing::TestWithParam<FaultCase> {};

// Runs the whole suite once as a child process, reads its report, and judges it twice: by its
// totals, then test by test. The totals catch a test that all_tests does not know; the walk by
// name catches the right number of failures in the wrong tests.
TEST_P(FaultTable, SuiteFailsExactlyTheGuardingTestsWithTheirMessages) {
  const FaultCase& row = GetParam();
  // This row differs in the suite that is run, not in the fault: that suite was built with the
  // path of a product that is not there, so no product ever starts to read HOOK_CHAIN_FAULT.
  const bool missing_product = row.fault == "missing product";
  // A directory of its own for one run of the suite, so that whatever it leaves behind shows.
  const common::testing::ScratchDirectory tmpdir("fault-table");
  // With no arguments the suite runs all its tests and prints its default report, the form
  // read_report takes. TMPDIR puts the sandbox homes in the directory checked at the end, and an
  // inherited HOOK_CHAIN_VEK is taken out, as the suite must report the built-in vek.
  const common::child_process::Command suite{
      .executable = missing_product ? MISSING_PRODUCT_SUITE : FAULTY_SUITE,
      .args = {},
      .env_overrides = {{"HOOK_CHAIN_FAULT", row.fault},
                        {"TMPDIR", tmpdir.path().string()},
                        {"HOOK_CHAIN_BACKTRACE", "0"}},
      .env_removed = {"HOOK_CHAIN_VEK"},
  };
  common::child_process::Options options;
  // For check-floods-stdout the failure message alone quotes default_capture_limit bytes, so the
  // report around it is longer than that. Kept only up to that default, it would be cut short and
  // could not be read.
  options.capture_limit = report_capture_limit;
  const common::child_process::Result run =
      common::child_process::run(suite, "", std::chrono::minutes(2), options);

  // Set before the report is read, so that a report that cannot be read is itself shown with the
  // failure, as it is with each later one in this test.
  SCOPED_TRACE("suite report:\n" + run.stdout_bytes + "\nsuite stderr:\n" + run.stderr_bytes);
  std::string problem;
  const Report report = read_report(run.stdout_bytes, problem);
  // Fatal, because every check below would otherwise judge a report read only in part and bury the
  // real cause.
  ASSERT_EQ(problem, "");
  // Standard error holds the line that names the vek, and nothing else.
  const std::string vek = missing_product ? MISSING_PRODUCT : FAULTY_PRODUCT;
  EXPECT_EQ(run.stderr_bytes, "hook_chain runs the vek at " + vek + " (built in)\n");
  // The status is 101 whether one test failed or all seven. Checking for it exactly tells a suite
  // that finished and found failures from one that ended in some other way.
  EXPECT_EQ(run.exit_code, row.failures.empty() ? 0 : 101);

  // The lines below read through the optional, so an absent summary has to end the test here.
  ASSERT_TRUE(report.summary.has_value());
  EXPECT_EQ(report.summary->verdict, row.failures.empty() ? "ok" : "FAILED");
  EXPECT_EQ(report.summary->failed, row.failures.size());
  // For check-exits-1, which breaks five tests, this asks for 7 - 5 = 2 passes. The sizes are
  // unsigned, so a row must not list more failures than there are tests.
  EXPECT_EQ(report.summary->passed, all_tests.size() - row.failures.size());
  // With these three at zero no test was left out, so the passes and failures account for the
  // whole suite.
  EXPECT_EQ(report.summary->ignored, 0U);
  EXPECT_EQ(report.summary->measured, 0U);
  EXPECT_EQ(report.summary->filtered_out, 0U);

  for (const char* test : all_tests) {
    // Whether an entry is found decides which of the two outcomes below is asked for.
    const auto expected = std::find_if(row.failures.begin(), row.failures.end(),
                                       [&](const ExpectedFailure& f) { return f.test == test; });
    const auto outcome = report.outcomes.find(test);
    ASSERT_NE(outcome, report.outcomes.end()) << test << " has no result line";
    // Looked up for a passing test as well, since the report must not list it among the failures
    // while its result line says ok.
    const auto failure = report.failures.find(test);
    if (expected == row.failures.end()) {
      EXPECT_EQ(outcome->second, "ok") << test;
      EXPECT_EQ(failure, report.failures.end()) << test << " is in the failures section";
      // No expected failure exists here, and the checks after this read through that iterator.
      continue;
    }
    EXPECT_EQ(outcome->second, "FAILED") << test;
    // Fatal, as the message and the location are read from this entry next.
    ASSERT_NE(failure, report.failures.end()) << test << " is missing from the failures section";
    EXPECT_TRUE(message_matches(*expected, failure->second.message, tmpdir.path()))
        << test << " failed with: " << failure->second.message
        << "\nexpected: " << expected->message;
    // The failure points at the scenario's own step, not into the fixtures.
    EXPECT_TRUE(failure->second.location.starts_with("tests/hook_chain.cpp:"))
        << test << " failed at " << failure->second.location;
  }
  // Holds for failing rows too: a failed test must remove its sandbox home just as a passing one
  // does.
  EXPECT_EQ(tmpdir.left_behind(), std::vector<std::string>{});
}

// Gives each row a readable test name in place of its index, so that one fault can be picked with
// a gtest filter.
std::string row_name(const testing::TestParamInfo<FaultCase>& info) {
  std::string name = info.param.fault;
  // gtest takes only letters, digits and underscores in such a name: check-exits-1 becomes
  // check_exits_1 and "missing product" becomes missing_product. Names must also be unique, so two
  // faults may not differ in punctuation alone.
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
  return name;
}

// Each row becomes a test of its own, such as
// Faults/FaultTable.SuiteFailsExactlyTheGuardingTestsWithTheirMessages/check_exits_1, so a new
// fault needs only a new row in the table.
INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, testing::ValuesIn(fault_table()), row_name);

}  // namespace
}  // namespace faults
