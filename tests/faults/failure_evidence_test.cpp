// What a failing test's report shows of the product, through the suite built against the
// fault-injecting product: for each kind of evidence, one fault that leaves it. The report must
// show it, keep the failure's message as the fault table has it, and leave nothing in the
// temporary directory unless HOOK_CHAIN_KEEP_SANDBOX asked to keep the failed tests' homes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "common/child_process.hpp"
#include "common/testing/scratch_directory.hpp"
#include "faults.hpp"
#include "report_reading.hpp"

namespace faults {
namespace {

struct SuiteRun {
  common::child_process::Result result;
  Report report;
  std::string problem;  // why the report did not read cleanly; empty when it did
};

SuiteRun run_faulty_suite(std::string_view fault, const std::filesystem::path& tmpdir,
                          std::string_view keep_sandbox = {},
                          std::vector<std::string> arguments = {}) {
  const bool plain = arguments.empty();
  common::child_process::Command suite{
      .executable = FAULTY_SUITE,
      .args = std::move(arguments),
      .env_overrides = {{"HOOK_CHAIN_FAULT", std::string(fault)},
                        {"TMPDIR", tmpdir.string()},
                        {"HOOK_CHAIN_BACKTRACE", "0"}},
      .env_removed = {"HOOK_CHAIN_KEEP_SANDBOX", "HOOK_CHAIN_VEK"}};
  if (!keep_sandbox.empty()) {
    suite.env_overrides.emplace_back("HOOK_CHAIN_KEEP_SANDBOX", std::string(keep_sandbox));
    suite.env_removed = {"HOOK_CHAIN_VEK"};
  }
  common::child_process::Options options;
  options.capture_limit = report_capture_limit;
  if (!plain) suite.env_overrides.emplace_back("HOOK_CHAIN_BOOTSTRAP", "1");
  SuiteRun run{common::child_process::run(suite, "", std::chrono::minutes(2), options), {}, {}};
  if (plain) run.report = read_report(run.result.stdout_bytes, run.problem);
  return run;
}

struct EvidenceCase {
  std::string fault;
  std::string test;                    // the failing test whose notes are read
  std::string message;                 // its failure message, as the fault table has it
  std::vector<std::string> shown;      // each appears in the test's notes
  std::vector<std::string> not_shown;  // none does
};

void PrintTo(const EvidenceCase& row, std::ostream* out) {
  *out << row.fault;
}

std::string unequal(std::string_view text, std::string_view left, std::string_view right) {
  std::string message = "assertion `left == right` failed";
  if (!text.empty()) message += ": " + std::string(text);
  return message + "\n  left: " + std::string(left) + "\n right: " + std::string(right);
}

std::vector<EvidenceCase> evidence_table() {
  const std::string product = FAULTY_PRODUCT;
  return {
      // The product's own reason, on its stderr, under the run that wrote it.
      {"deliver-exits-1-with-reason",
       "full_hook_chain_deliver_check_idle",
       unequal("deliver should exit 0, stderr: vek: spool is locked\n", "1", "0"),
       {"product run 1 of 1: " + product + " deliver chain-agent test-sender\n",
        "  input (19 bytes):\n      Chain test message\n", "  ended: exit status 1 after ",
        "  stderr (21 bytes):\n      vek: spool is locked\n"},
       {}},
      // A file it should have kept, gone in the changes of the run that removed it.
      {"idle-empties-inbox",
       "hook_idle_leaves_messages_for_poll",
       unequal("inbox message should remain for poll to deliver", "0", "1"),
       {"product run 1 of 1: " + product + " hook-idle\n", "  changes in the home:\n",
        "      removed .kiv/vekery/idle-drain-agent/inbox/"},
       {}},
      // The row it put out but left undelivered, in the spool as the test failed.
      {"check-leaves-row-undelivered",
       "hook_check_drains_pending_message",
       unequal("spool message should be marked delivered after hook-check", "0", "1"),
       {"  .kiv/vekery/msg-agent/spool.db: 1 row in messages\n",
        "delivered 0, body 'Hello from integration test'"},
       {}},
      // A view in place of the table is named, not read.
      {"check-turns-spool-into-view",
       "hook_check_drains_pending_message",
       "messages is a view, not an ordinary table: not read",
       {"  .kiv/vekery/msg-agent/spool.db: cannot read: messages is a view, not an ordinary "
        "table: not read\n"},
       {}},
      // A generated `delivered` is named, not computed, in the snapshot as in the counts.
      {"check-generates-delivered",
       "hook_check_drains_pending_message",
       "messages.delivered is a generated column, not an ordinary one: not read",
       {"  .kiv/vekery/msg-agent/spool.db: cannot read: messages.delivered is a generated column, "
        "not an ordinary one: not read\n"},
       {}},
      {"check-killed-by-signal",
       "hook_check_no_messages_returns_empty",
       unequal("hook-check should always exit 0", "-1", "0"),
       {"  ended: killed by signal 9 (SIGKILL) after "},
       {}},
      // A flood shows as a head, a tail and counts, not as 20 MiB.
      {"check-floods-stdout",
       "hook_check_no_messages_returns_empty",
       "hook-check with no messages should produce empty stdout, got: " +
           std::string(common::child_process::default_capture_limit, 'x') + " [" +
           std::to_string(faults::flood_bytes - common::child_process::default_capture_limit) +
           " bytes not kept]",
       {"  stdout (" + std::to_string(faults::flood_bytes) + " bytes, head and tail shown):\n",
        "    [... " +
            std::to_string(faults::flood_bytes - common::child_process::default_capture_limit) +
            " more bytes were not kept by the suite ...]\n"},
       {std::string(4096, 'x')}},
      // A link out of the home is listed with its target and never entered.
      {"idle-links-marker-out-and-exits-1",
       "hook_idle_sets_idle_ready",
       unequal("hook-idle should always exit 0", "1", "0"),
       {"      added   .kiv/vekery/idle-set-agent/.idle-ready (link to /etc)\n",
        "state at failure: sandbox home ",
        "      .kiv/vekery/idle-set-agent/.idle-ready (link to /etc)\n"},
       {".idle-ready/"}},
  };
}

class FailureEvidence : public testing::TestWithParam<EvidenceCase> {};

TEST_P(FailureEvidence, ReportShowsWhatTheProductDidAndLeavesNothingBehind) {
  const EvidenceCase& row = GetParam();
  const common::testing::ScratchDirectory tmpdir("fault-table");
  const SuiteRun run = run_faulty_suite(row.fault, tmpdir.path());
  ASSERT_EQ(run.problem, "");
  const auto failure = run.report.failures.find(row.test);
  ASSERT_NE(failure, run.report.failures.end());
  SCOPED_TRACE("notes of " + row.test + ":\n" + failure->second.notes);
  EXPECT_EQ(failure->second.message, row.message);
  EXPECT_TRUE(failure->second.notes.starts_with("product run 1 of "));
  EXPECT_NE(failure->second.notes.find(" (removed after this report)\n"), std::string::npos);
  // Short whatever the product wrote: a few KiB per stream.
  EXPECT_LT(failure->second.notes.size(), 32u << 10);
  for (const std::string& text : row.shown) {
    EXPECT_NE(failure->second.notes.find(text), std::string::npos) << "not shown: " << text;
  }
  for (const std::string& text : row.not_shown) {
    EXPECT_EQ(failure->second.notes.find(text), std::string::npos) << "shown: " << text;
  }
  EXPECT_EQ(tmpdir.left_behind(), std::vector<std::string>{});
}

std::string row_name(const testing::TestParamInfo<EvidenceCase>& info) {
  std::string name = info.param.fault;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Faults, FailureEvidence, testing::ValuesIn(evidence_table()), row_name);

// The home each failed test's state names as kept, by test name.
std::map<std::string, std::string> kept_homes(const Report& report) {
  const std::string opening = "state at failure: sandbox home ";
  const std::string kept = " (kept: HOOK_CHAIN_KEEP_SANDBOX is set)\n";
  std::map<std::string, std::string> homes;
  for (const auto& [name, failure] : report.failures) {
    const std::size_t at = failure.notes.find(opening);
    const std::size_t end = failure.notes.find(kept, at);
    if (at == std::string::npos || end == std::string::npos) continue;
    homes[name] = failure.notes.substr(at + opening.size(), end - at - opening.size());
  }
  return homes;
}

TEST(KeptSandbox, KeepsExactlyTheFailedTestsHomes) {
  const common::testing::ScratchDirectory tmpdir("fault-table");
  const SuiteRun run = run_faulty_suite("idle-links-marker-out-and-exits-1", tmpdir.path(), "1");
  ASSERT_EQ(run.problem, "");
  EXPECT_EQ(run.result.stderr_bytes, "hook_chain runs the vek at " FAULTY_PRODUCT " (built in)\n");
  EXPECT_EQ(run.report.failures.size(), 3u);
  const std::map<std::string, std::string> kept = kept_homes(run.report);
  std::set<std::string> named;
  for (const auto& [test, home] : kept)
    named.insert(home);
  std::set<std::string> left;
  for (const std::string& name : tmpdir.left_behind())
    left.insert((tmpdir.path() / name).string());
  EXPECT_EQ(kept.size(), run.report.failures.size());
  EXPECT_EQ(named, left);
  // A kept home is the scene as the test failed, the product's link and all.
  const auto idle = kept.find("hook_idle_sets_idle_ready");
  ASSERT_NE(idle, kept.end());
  std::error_code error;
  EXPECT_EQ(
      std::filesystem::read_symlink(
          std::filesystem::path(idle->second) / ".kiv/vekery/idle-set-agent/.idle-ready", error),
      std::filesystem::path(faults::outside_link_target))
      << error.message();
}

TEST(KeptSandbox, ZeroOrAPassingRunKeepsNothing) {
  for (const auto& [fault, keep] :
       {std::pair{"idle-links-marker-out-and-exits-1", "0"}, std::pair{"none", "1"}}) {
    const common::testing::ScratchDirectory tmpdir("fault-table");
    const SuiteRun run = run_faulty_suite(fault, tmpdir.path(), keep);
    ASSERT_EQ(run.problem, "") << fault;
    EXPECT_TRUE(kept_homes(run.report).empty()) << fault;
    EXPECT_EQ(tmpdir.left_behind(), std::vector<std::string>{}) << fault;
  }
}

// What differs between two runs of one failing suite: home names, times, thread ids.
std::string without_run_details(std::string text) {
  text = std::regex_replace(text, std::regex(R"(\.tmp[A-Za-z0-9]{6})"), ".tmpXXXXXX");
  // Three runs of the product need not leave their spool files the same size (one CI run's JUnit
  // report differed there); what is compared is the reports' text around them.
  text = std::regex_replace(text, std::regex(R"(\(file, [0-9]+ bytes\))"), "(file, N bytes)");
  text = std::regex_replace(text, std::regex(R"(created_at [0-9]+)"), "created_at T");
  text = std::regex_replace(text, std::regex(R"(after [0-9.]+ m?s)"), "after T");
  return std::regex_replace(text, std::regex(R"(' \([0-9]+\) failed at)"), "' (N) failed at");
}

// The machine-read reports carry the failed test's notes as the default report shows them.
TEST(FailureNotes, JsonAndJunitCarryTheSameText) {
  const std::string fault = "deliver-exits-1-with-reason";
  const std::string test = "full_hook_chain_deliver_check_idle";
  const common::testing::ScratchDirectory tmpdir("fault-table");
  const SuiteRun pretty = run_faulty_suite(fault, tmpdir.path(), {}, {});
  ASSERT_EQ(pretty.problem, "");
  const auto failure = pretty.report.failures.find(test);
  ASSERT_NE(failure, pretty.report.failures.end());
  const std::string notes = without_run_details(failure->second.notes);
  ASSERT_NE(notes.find("\n      vek: spool is locked\n"), std::string::npos) << notes;

  const SuiteRun json =
      run_faulty_suite(fault, tmpdir.path(), {}, {"-Zunstable-options", "--format=json", test});
  std::string json_stdout;
  std::istringstream lines(json.result.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json event = nlohmann::json::parse(line);
    if (event.value("event", "") == "failed" && event.value("name", "") == test) {
      json_stdout = event.at("stdout").get<std::string>();
    }
  }
  EXPECT_TRUE(without_run_details(json_stdout).starts_with(notes)) << json_stdout;

  const SuiteRun junit =
      run_faulty_suite(fault, tmpdir.path(), {}, {"-Zunstable-options", "--format=junit", test});
  std::string escaped;
  for (const char c : notes) {
    switch (c) {
      case '\n':
        escaped += "&#10;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  EXPECT_NE(without_run_details(junit.result.stdout_bytes).find("<system-out>" + escaped),
            std::string::npos)
      << junit.result.stdout_bytes;
  EXPECT_EQ(tmpdir.left_behind(), std::vector<std::string>{});
}

}  // namespace
}  // namespace faults
