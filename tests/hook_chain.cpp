// The hook-chain suite: seven scenarios that hold a vek build to its hook chain from the outside,
// and the registry that hands them to the harness.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "harness/check.hpp"
#include "harness/run.hpp"
#include "harness/test.hpp"
#include "scenarios/scenario_files.hpp"
#include "scenarios/scenario_text.hpp"
#include "support/files.hpp"
#include "support/perch.hpp"
#include "support/product.hpp"
#include "support/sandbox.hpp"
#include "support/spool_store.hpp"
#include "support/stray_signals.hpp"
#include "support/suite_help.hpp"

namespace {

using harness::check, harness::check_eq, harness::check_that;
using std::filesystem::path;
using support::CapturedRun, support::is_present;
using support::SandboxHome;

// An agent is registered but nothing is delivered to it, so hook-check has a known session and
// nothing to report.
void hook_check_no_messages_returns_empty() {
  const SandboxHome home = support::setup_sandbox_home();
  support::register_agent(home.path(), "empty-agent", "test-session-empty-001");

  const CapturedRun run = support::run_hook_check(home.path(), "test-session-empty-001");
  check_eq(run.exit_code, 0, "hook-check should always exit 0");
  // Trimmed before the test, so a reply of just a newline still passes. The hook-idle scenario
  // with a waiting message is stricter and wants no bytes at all.
  check_that(scenarios::trim_unicode_whitespace(run.stdout).empty(),
             support::got("hook-check with no messages should produce empty stdout", run));
}

// Seeds one message straight into the spool, without deliver, then follows it through hook-check:
// it must show up in the output, the sentinel must go, and the row must change state.
void hook_check_drains_pending_message() {
  const SandboxHome home = support::setup_sandbox_home();
  const path perch = support::register_agent(home.path(), "msg-agent", "test-session-msg-002");
  {
    // The store is closed and its scope left before hook-check starts, so the suite holds no
    // handle on the spool while the product works on it.
    auto spool = support::SpoolStore::open(home.path(), support::spool_path(perch));
    spool.create_table();
    spool.seed_pending_message();
    spool.close();
  }
  // Made by hand because the message was seeded without deliver. Without this file the later check
  // that the sentinel is gone would pass even if hook-check never removed it.
  support::write_file(perch / ".has-messages", "");

  const CapturedRun run = support::run_hook_check(home.path(), "test-session-msg-002");
  check_eq(run.exit_code, 0, "hook-check should always exit 0");
  check_that(scenarios::contains(run.stdout, "hookSpecificOutput"),
             support::got("hook-check should output hookSpecificOutput JSON", run));
  // This text is not passed in by the test, so it has to stay in step with what
  // seed_pending_message stores.
  check_that(scenarios::contains(run.stdout, "Hello from integration test"),
             support::got("hook-check should include message body in output", run));
  check_that(scenarios::contains(run.stdout, "vek_messages"),
             support::got("hook-check should wrap messages in vek_messages XML", run));
  check_that(!is_present(perch / ".has-messages"),
             ".has-messages sentinel should be cleared after hook-check drain");

  // Opened only after the run, so the counts show what hook-check left behind. Both are needed: a
  // row that was deleted would give no pending messages too, but it would also give 0 delivered
  // instead of 1.
  auto spool = support::SpoolStore::open_to_read(home.path(), support::spool_path(perch));
  check_eq(spool.count_delivered(), 1, "spool message should be marked delivered after hook-check");
  check_eq(spool.count_pending(), 0, "no pending messages should remain after hook-check");
}

void hook_check_clears_idle_ready() {
  const SandboxHome home = support::setup_sandbox_home();
  const path perch = support::register_agent(home.path(), "idle-agent", "test-session-idle-003");
  // The state that hook-idle leaves behind.
  support::write_file(perch / ".idle-ready", "");
  // Confirms the starting state, so that the file's absence after the run can only come from
  // hook-check. This form of check has no message of its own and reports the fixed condition text
  // instead.
  check(is_present(perch / ".idle-ready"), scenarios::idle_ready_exists);

  const CapturedRun run = support::run_hook_check(home.path(), "test-session-idle-003");
  check_eq(run.exit_code, 0);
  check_that(!is_present(perch / ".idle-ready"),
             ".idle-ready should be cleared by hook-check (agent is busy)");
}

// The counterpart of the previous scenario: the file must be absent after registration and present
// after hook-idle, so registration cannot be what created it.
void hook_idle_sets_idle_ready() {
  const SandboxHome home = support::setup_sandbox_home();
  const path perch =
      support::register_agent(home.path(), "idle-set-agent", "test-session-idle-004");
  check(!is_present(perch / ".idle-ready"), scenarios::idle_ready_absent);

  const CapturedRun run = support::run_hook_idle(home.path(), "test-session-idle-004");
  check_eq(run.exit_code, 0, "hook-idle should always exit 0");
  check_that(is_present(perch / ".idle-ready"), ".idle-ready should be set by hook-idle");
}

// The message is placed as a file in the perch's inbox, not in the spool. hook-idle must neither
// print it nor remove it, and must still mark the agent as idle.
void hook_idle_leaves_messages_for_poll() {
  const SandboxHome home = support::setup_sandbox_home();
  const path perch =
      support::register_agent(home.path(), "idle-drain-agent", "test-session-idle-drain-005");
  // The name is built from the current time, so the file looks newly written.
  const std::string file_name =
      scenarios::inbox_message_file_name(scenarios::wall_clock_nanoseconds());
  support::write_file(perch / "inbox" / file_name,
                      "__REPLY_TO__:late-sender\nLate message for idle drain");

  const CapturedRun run = support::run_hook_idle(home.path(), "test-session-idle-drain-005");
  check_eq(run.exit_code, 0);
  // Stop has no hook-specific output, so not even whitespace may appear.
  check_that(
      run.stdout.empty(),
      support::got("hook-idle should produce no stdout (Stop has no hookSpecificOutput)", run));
  // Exactly one entry is expected: 0 would mean that hook-idle consumed the message, 2 that it
  // left something else beside it. The expected value is spelled as std::uint64_t to match what
  // the count returns.
  check_eq(scenarios::count_directory_entries(home.path(), perch / "inbox"), std::uint64_t{1},
           "inbox message should remain for poll to deliver");
  check_that(is_present(perch / ".idle-ready"),
             ".idle-ready should be set after hook-idle completes");
}

void session_cache_populated_on_lookup() {
  const SandboxHome home = support::setup_sandbox_home();
  support::register_agent(home.path(), "cache-agent", "test-session-cache-006");
  const path session_cache = home.path() / ".kiv" / "vekery" / ".session-cache";
  // Runs after register_agent on purpose: it shows that registration does not write the cache, so
  // the file found later was made by the hook-check lookup.
  check_that(!is_present(session_cache), "session cache should not pre-exist");

  const CapturedRun run = support::run_hook_check(home.path(), "test-session-cache-006");
  check_eq(run.exit_code, 0);
  check_that(is_present(session_cache),
             "session cache should be populated after hook-check lookup");
  // Reading also fails the test if the file is not valid UTF-8, so the two searches below work on
  // well-formed text.
  const std::string cache_text = scenarios::read_utf8_file(home.path(), session_cache);
  // These are plain substring searches. They require the session id and the agent name to be
  // present, but do not tie the test to the layout of the cache file.
  check_that(scenarios::contains(cache_text, "test-session-cache-006"),
             support::got("session cache should contain the session_id", cache_text));
  check_that(scenarios::contains(cache_text, "cache-agent"),
             support::got("session cache should map session_id to vek_id", cache_text));
}

// Runs deliver, hook-check and hook-idle in one home with no state made by hand, so each step
// starts from what the one before it left. The order matters: hook-idle can only be shown not to
// repeat a message that hook-check has already drained.
void full_hook_chain_deliver_check_idle() {
  const SandboxHome home = support::setup_sandbox_home();
  const path perch = support::register_agent(home.path(), "chain-agent", "test-session-chain-007");

  // Fails the test itself unless deliver exits 0, quoting the product's standard error.
  support::run_deliver(home.path(), "chain-agent", "test-sender", "Chain test message\n");
  check_that(is_present(perch / ".has-messages"), ".has-messages should be set after deliver");

  const CapturedRun check_run = support::run_hook_check(home.path(), "test-session-chain-007");
  check_eq(check_run.exit_code, 0);
  // The message was delivered with a trailing newline; the search leaves it out, so the way the
  // reply encodes line ends does not matter.
  check_that(scenarios::contains(check_run.stdout, "Chain test message"),
             support::got("hook-check should output the delivered message", check_run));
  check(!is_present(perch / ".has-messages"), scenarios::has_messages_absent);
  // Also sets up the last check: as the file is absent here, hook-idle must be what creates it.
  check(!is_present(perch / ".idle-ready"), scenarios::idle_ready_absent);

  const CapturedRun idle_run = support::run_hook_idle(home.path(), "test-session-chain-007");
  check_eq(idle_run.exit_code, 0);
  // Only a repeat of the message is ruled out here; that hook-idle prints nothing at all is
  // checked in hook_idle_leaves_messages_for_poll.
  check_that(!scenarios::contains(idle_run.stdout, "Chain test message"),
             "hook-idle should NOT re-output already drained messages");
  check_that(is_present(perch / ".idle-ready"), ".idle-ready should be set after hook-idle");
}

// Positions are those of each test function's name above: line, then the 1-based column where the
// name begins. tests/test/registry_positions_test.cpp keeps them honest.
constexpr harness::TestDescriptor integration_test(std::string_view name, unsigned line,
                                                   unsigned column, harness::RunFunction run) {
  // The end column is derived from the name's length, so the name must be spelled exactly like the
  // function. For example, hook_idle_sets_idle_ready has 25 characters and starts at column 6,
  // which gives 31, one past its last character.
  return harness::TestDescriptor{
      .name = name,
      .ignored = false,
      .ignore_note = std::nullopt,
      .source_file = "tests/hook_chain.cpp",
      .start_line = line,
      .start_column = column,
      .end_line = line,
      .end_column = column + static_cast<unsigned>(name.size()),
      .expected = harness::Expectation::must_pass,
      .expected_text = {},
      .kind = harness::TestKind::integration,
      .run = run,
  };
}

// Alphabetical by name, the order in which the harness runs and reports them.
constexpr std::array registry = {
    integration_test("full_hook_chain_deliver_check_idle", 131, 6,
                     full_hook_chain_deliver_check_idle),
    integration_test("hook_check_clears_idle_ready", 69, 6, hook_check_clears_idle_ready),
    integration_test("hook_check_drains_pending_message", 42, 6, hook_check_drains_pending_message),
    integration_test("hook_check_no_messages_returns_empty", 32, 6,
                     hook_check_no_messages_returns_empty),
    integration_test("hook_idle_leaves_messages_for_poll", 93, 6,
                     hook_idle_leaves_messages_for_poll),
    integration_test("hook_idle_sets_idle_ready", 82, 6, hook_idle_sets_idle_ready),
    integration_test("session_cache_populated_on_lookup", 114, 6,
                     session_cache_populated_on_lookup),
};

// The signal handling and the background removal are set up before run_tests, so both are in place
// when the first scenario starts a product or releases a home.
void run_suite() {
  support::keep_products_from_reaching_the_suite();
  support::remove_released_homes_in_background();
  const std::string help = support::suite_help();
  // Ends with the harness's shutdown, which drains the removals, also when a failing run ends
  // the process within it.
  harness::run_tests(registry, support::suite_variable_prefix, help, support::name_the_vek);
}

}  // namespace

// Returning 0 means that run_suite came back normally. A std::system_error that escapes it becomes
// one line on standard error and exit status 101.
int main() {
  try {
    run_suite();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return 101;
  }
  return 0;
}
