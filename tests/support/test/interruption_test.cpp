// An interrupted suite kills its running products and removes its sandbox homes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "support/evidence/run_transcript.hpp"
#include "support/files.hpp"
#include "support/sandbox.hpp"
#include "test_helpers.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the helper with its own temporary directory and its stdout in a file.
common::child_process::Child start_helper(const fs::path& temp_dir, const fs::path& output,
                                          std::vector<std::string> arguments,
                                          common::child_process::EnvironmentOverrides extra = {}) {
  common::child_process::Options options;
  options.stdin_stream = common::child_process::Stream::null();
  options.stdout_stream = common::child_process::Stream::file(output);
  extra.emplace_back("TMPDIR", temp_dir.string());
  return common::child_process::Child({INTERRUPTION_HELPER_PATH,
                                       std::move(arguments),
                                       std::move(extra),
                                       {"HOOK_CHAIN_KEEP_SANDBOX"}},
                                      options);
}

// Waits (bounded) until `file` holds a whole line.
void wait_for_line(const fs::path& file) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    const std::string text = read_file(file);
    if (text.find('\n') != std::string::npos) return;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "no line in " << file;
}

// Every signal that ends a session ends the suite by that same signal, as it would end any other
// program, after the clean-up.
TEST(Interruption, KillsRunningProductsRemovesHomesAndDiesByTheSignal) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    const SandboxHome scratch = setup_sandbox_home();
    const fs::path temp_dir = scratch.path() / "tmp";
    fs::create_directory(temp_dir);
    const fs::path pid_file = scratch.path() / "product.pid";

    common::child_process::Child helper =
        start_helper(temp_dir, scratch.path() / "out", {pid_file.string()});
    const pid_t product = testing::wait_for_pid_file(pid_file);
    ASSERT_GT(product, 0);
    ASSERT_EQ(::kill(helper.pid(), signal_number), 0);
    // Bounded, so a broken clean-up fails the test instead of hanging it.
    const common::child_process::Result ended = helper.finish("", 10s);

    EXPECT_EQ(ended.signal, signal_number)
        << "exit status " << ended.exit_code << ": " << ended.stderr_bytes;
    const bool product_gone = testing::process_is_gone(product);
    EXPECT_TRUE(product_gone);
    if (!product_gone) ::kill(product, SIGKILL);
    EXPECT_TRUE(fs::is_empty(temp_dir)) << signal_name(signal_number);
    const std::string listed = read_file(scratch.path() / "out");
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 2) << listed;
  }
}

// A query kept waiting by the product (its lock on the spool) must not hold what the clean-up
// needs: the signal ends the suite within the clean-up's own bound, well before the query's wait
// would end, and the home goes.
TEST(Interruption, QueryThatNeverEndsDoesNotBlockTheCleanUp) {
  const SandboxHome scratch = setup_sandbox_home();
  const fs::path temp_dir = scratch.path() / "tmp";
  fs::create_directory(temp_dir);
  const fs::path output = scratch.path() / "out";
  common::child_process::Child helper = start_helper(temp_dir, output, {"--stuck-query"});
  wait_for_line(output);
  std::this_thread::sleep_for(100ms);  // into the query
  ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
  try {
    const common::child_process::Result ended = helper.finish("", 3s);
    EXPECT_EQ(ended.signal, SIGTERM) << ended.stderr_bytes;
  } catch (const common::child_process::TimedOut&) {
    ADD_FAILURE() << "the interrupted suite did not end";
  }
  EXPECT_TRUE(fs::is_empty(temp_dir));
}

// An interrupted run keeps what it had learnt: the failures of the tests that finished, in the
// pretty report and in a complete JUnit document, and the homes kept for the developer, named.
// A test cut off by the interruption is not reported as failed in the pretty report; the JUnit
// document, which has no word for "interrupted", lists it as a failure saying so, so that the run
// cannot read as a short one that passed.
TEST(Interruption, ClosesTheReportWithTheTestsThatFinishedAndKeepsKeptHomes) {
  const struct {
    std::vector<std::string> format;
    std::vector<std::string> shown;
  } cases[] = {
      {{},
       {"test fails_first ... FAILED\n", "test passes_second ... ok\n",
        "test hangs_third ... interrupted\n", "failures:\n", "---- fails_first stdout ----\n",
        "the product should exit 0",
        "product run 1 of 1: ", "test result: INTERRUPTED. 1 passed; 1 failed; 0 ignored;"}},
      {{"-Z", "unstable-options", "--format", "junit"},
       {"<testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"2\" "
        "tests=\"3\"",
        "name=\"fails_first\"", "name=\"passes_second\"",
        "name=\"hangs_third\" time=\"0.000\"><failure type=\"assert\" message=\"not finished: the "
        "run was interrupted\"/></testcase>",
        "</testsuites>\n"}},
  };
  for (const auto& c : cases) {
    const SandboxHome scratch = setup_sandbox_home();
    const fs::path temp_dir = scratch.path() / "tmp";
    fs::create_directory(temp_dir);
    const fs::path pid_file = scratch.path() / "product.pid";
    std::vector<std::string> arguments{"--harness", "--test-threads", "1"};
    arguments.insert(arguments.end(), c.format.begin(), c.format.end());
    common::child_process::Child helper =
        start_helper(temp_dir, scratch.path() / "out", arguments,
                     {{"HELPER_PID_FILE", pid_file.string()}, {"HOOK_CHAIN_KEEP_SANDBOX", "1"}});
    const pid_t product = testing::wait_for_pid_file(pid_file);
    if (product <= 0) {
      helper.kill_and_reap();
      FAIL() << "the helper's report: " << read_file(scratch.path() / "out");
    }
    ASSERT_EQ(::kill(helper.pid(), SIGINT), 0);
    const common::child_process::Result ended = helper.finish("", 10s);
    EXPECT_EQ(ended.signal, SIGINT);

    const std::string report = read_file(scratch.path() / "out");
    for (const std::string& shown : c.shown)
      EXPECT_NE(report.find(shown), std::string::npos) << shown << "\n" << report;
    EXPECT_EQ(report.find("hangs_third ... FAILED"), std::string::npos) << report;
    // The failed test's home stays, and is named; the running test's home goes.
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(temp_dir))
      left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u) << report;
    EXPECT_NE(ended.stderr_bytes.find("kept: " + left[0].string() + "\n"), std::string::npos)
        << ended.stderr_bytes;
    EXPECT_TRUE(testing::process_is_gone(product));
  }
}

// Signals that land at random moments while workers lay fixtures: every home goes, none is
// written into after its removal. scripts/interrupt_loop.sh runs the same hundreds of times.
TEST(Interruption, RandomlyTimedSignalsWhileLayingFixturesLeaveNoHome) {
  const SandboxHome scratch = setup_sandbox_home();
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 20; ++round) {
    const fs::path temp_dir = scratch.path() / ("tmp" + std::to_string(round));
    fs::create_directory(temp_dir);
    // Every other round removes released homes in the background: an interrupt must also take
    // those still waiting for their removal.
    const char* mode = round % 4 < 2 ? "--lay-fixtures" : "--lay-fixtures-in-background";
    common::child_process::Child helper = start_helper(temp_dir, scratch.path() / "out", {mode});
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30'000)(random)));
    const int signal_number = round % 2 == 0 ? SIGINT : SIGTERM;
    ASSERT_EQ(::kill(helper.pid(), signal_number), 0);
    // Bounded, so a broken clean-up fails the test instead of hanging it.
    const common::child_process::Result ended = helper.finish("", 10s);
    // Also when killed before it installed its handler: then it made no home either.
    EXPECT_EQ(ended.signal, signal_number) << round;
    std::string left;
    for (const auto& entry : fs::recursive_directory_iterator(temp_dir)) {
      const std::string name = fs::relative(entry.path(), temp_dir).string();
      // ThreadSanitizer's runtime keeps a file of its own there while it starts.
      if (name.starts_with("tsan.rodata.")) continue;
      left += name + "\n";
    }
    EXPECT_EQ(left, "") << "round " << round << " (" << mode << "), ended by "
                        << signal_name(ended.signal) << " after the helper's "
                        << ended.stderr_bytes;
  }
}

// Homes handed to the background removal are all gone once the program has ended, whether main
// returned or the harness ended a failing run through std::exit.
TEST(BackgroundRemoval, EveryReleasedHomeIsGoneWhenTheProgramEnds) {
  const SandboxHome scratch = setup_sandbox_home();
  for (const int status : {0, 101}) {
    const fs::path temp_dir = scratch.path() / ("tmp" + std::to_string(status));
    fs::create_directory(temp_dir);
    common::child_process::Child helper =
        start_helper(temp_dir, scratch.path() / "out",
                     {"--release-in-background", "40", std::to_string(status)});
    const common::child_process::Result ended = helper.finish("", 30s);
    EXPECT_EQ(ended.exit_code, status) << ended.stderr_bytes;
    std::string left;
    for (const auto& entry : fs::directory_iterator(temp_dir)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("tsan.rodata.")) left += name + "\n";
    }
    EXPECT_EQ(left, "") << "exit status " << status;
  }
}

// The fault: a signal while the last homes were being removed was lost, and the suite exited as
// if never interrupted. Now the removals finish, the clean-up finds nothing left, and the signal
// ends the program.
TEST(BackgroundRemoval, ASignalDuringTheLastRemovalsLeavesNoHomeAndEndsTheProgramByIt) {
  const SandboxHome scratch = setup_sandbox_home();
  const fs::path temp_dir = scratch.path() / "tmp";
  fs::create_directory(temp_dir);
  common::child_process::Child helper =
      start_helper(temp_dir, scratch.path() / "out", {"--signal-during-removals", "40"});
  const common::child_process::Result ended = helper.finish("", 30s);
  EXPECT_EQ(ended.signal, SIGTERM)
      << "exit status " << ended.exit_code << ": " << ended.stderr_bytes;
  std::string left;
  for (const auto& entry : fs::directory_iterator(temp_dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("tsan.rodata.")) left += name + "\n";
  }
  EXPECT_EQ(left, "");
}

}  // namespace
}  // namespace support
