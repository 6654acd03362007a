// The interrupt hook ends a test program on a signal: the run stops, every clean-up runs, the
// report closes with the tests that finished, and the process ends by that signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using common::child_process::Stream;

common::child_process::Child start_helper(common::child_process::EnvironmentOverrides extra = {},
                                          std::vector<std::string> arguments = {"--test-threads",
                                                                                "1"}) {
  common::child_process::Options options;
  options.stdin_stream = Stream::null();
  return common::child_process::Child(
      {INTERRUPT_HOOK_HELPER_PATH, std::move(arguments), std::move(extra), {}}, options);
}

// The report's first test line comes once the first test is done and the second runs.
void wait_for_second_test(common::child_process::Child& helper) {
  const std::string& report = helper.read_stdout(1, 10s);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (report.find("test a_passes ... ok\ntest b_waits_for_the_signal ... ") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    helper.read_stdout(report.size() + 1, 10s);
  }
  EXPECT_NE(report.find("test b_waits_for_the_signal ... "), std::string::npos) << report;
}

// Sends `signal_number` to the helper. ThreadSanitizer's runtime loses a signal that lands on a
// thread while the thread is inside the runtime (allocating the shadow of a test that starts,
// say): the handler never runs, and the helper waited out its test. Under it, the signal is sent
// again every half second until the helper ends, as a user presses Ctrl-C again; elsewhere, once.
void interrupt(common::child_process::Child& helper, int signal_number) {
  ASSERT_EQ(::kill(helper.pid(), signal_number), 0);
#if defined(__SANITIZE_THREAD__)
  for (int resent = 0; resent < 20 && !helper.wait_for_exit(500ms); ++resent)
    ASSERT_EQ(::kill(helper.pid(), signal_number), 0);
#endif
}

TEST(InterruptHook, RunsEveryCleanUpClosesTheReportAndEndsByTheSignal) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal_number);
    common::child_process::Child helper = start_helper();
    wait_for_second_test(helper);
    if (testing::Test::HasFailure()) return;
    interrupt(helper, signal_number);
    const common::child_process::Result ended = helper.finish("", 10s);

    EXPECT_EQ(ended.signal, signal_number);
    EXPECT_NE(ended.stdout_bytes.find("test b_waits_for_the_signal ... interrupted\n"),
              std::string::npos)
        << ended.stdout_bytes;
    EXPECT_NE(ended.stdout_bytes.find("test result: INTERRUPTED. 1 passed; 0 failed;"),
              std::string::npos)
        << ended.stdout_bytes;
    EXPECT_EQ(ended.stderr_bytes.find("after the interruption"), std::string::npos)
        << ended.stderr_bytes;
    EXPECT_NE(ended.stderr_bytes.find("error: a clean-up on interruption failed: the first "
                                      "clean-up gave up\ncleaned up after signal " +
                                      std::to_string(signal_number) + "\n"),
              std::string::npos)
        << ended.stderr_bytes;
  }
}

// A program started under nohup (SIGHUP ignored) or as a script's background job (SIGINT ignored)
// outlives that signal: the hook leaves it ignored. The second signal, sent after it, ends the
// run; a handled first one would have ended it first, by itself.
TEST(InterruptHook, LeavesASignalIgnoredAtStartIgnored) {
  for (const int ignored : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(ignored);
    common::child_process::Child helper =
        start_helper({{"IGNORED_SIGNAL", std::to_string(ignored)}});
    wait_for_second_test(helper);
    if (testing::Test::HasFailure()) return;
    ASSERT_EQ(::kill(helper.pid(), ignored), 0);
    interrupt(helper, SIGTERM);
    const common::child_process::Result ended = helper.finish("", 10s);
    EXPECT_EQ(ended.signal, SIGTERM) << ended.stderr_bytes;
    EXPECT_NE(ended.stderr_bytes.find("cleaned up after signal " + std::to_string(SIGTERM)),
              std::string::npos)
        << ended.stderr_bytes;
  }
}

// The fault: the shutdown blocked the signals on the main thread alone and left the watcher
// detached, so a signal while the steps drained the removals was lost (the program exited 0, as
// if never interrupted), and the watcher outlived main. Now the signal waits for the steps, then
// runs the clean-ups and ends the process by itself, after a complete report.
TEST(InterruptShutdown, ASignalDuringTheStepsIsActedOnOnceTheyAreDone) {
  common::child_process::Child helper =
      start_helper({{"PROBE", "signal-in-step"}}, {"--test-threads", "1", "--exact", "a_passes"});
  const common::child_process::Result ended = helper.finish("", 10s);
  EXPECT_EQ(ended.signal, SIGTERM)
      << "exit status " << ended.exit_code << ": " << ended.stderr_bytes;
  EXPECT_NE(ended.stdout_bytes.find("test result: ok. 1 passed; 0 failed;"), std::string::npos)
      << ended.stdout_bytes;
  EXPECT_NE(ended.stderr_bytes.find("the step ended\nerror: a clean-up on interruption failed: "
                                    "the first clean-up gave up\ncleaned up after signal " +
                                    std::to_string(SIGTERM) + "\n"),
            std::string::npos)
      << ended.stderr_bytes;
}

// The fault: once the run's scope had closed, an interruption found no run in progress and ended
// the process before the summary, or in the middle of it.
TEST(InterruptShutdown, AnInterruptBeforeTheSummaryLetsItFinish) {
  common::child_process::Child helper = start_helper({{"PROBE", "signal-before-summary"}}, {});
  const common::child_process::Result ended = helper.finish("", 20s);
  EXPECT_EQ(ended.signal, SIGTERM)
      << "exit status " << ended.exit_code << ": " << ended.stderr_bytes;
  const std::string& report = ended.stdout_bytes;
  const std::size_t summary = report.find(
      "\ntest result: ok. 1 passed; 0 failed; 0 ignored; "
      "0 measured; 2 filtered out; finished in ");
  EXPECT_NE(summary, std::string::npos) << report;
  EXPECT_TRUE(report.ends_with("s\n\n")) << report;
}

TEST(InterruptShutdown, RetiresTheWatcherBeforeMainGoesOn) {
  common::child_process::Child helper =
      start_helper({{"PROBE", "watcher-left"}}, {"--test-threads", "1", "--exact", "a_passes"});
  const common::child_process::Result ended = helper.finish("", 10s);
  EXPECT_EQ(ended.exit_code, 0) << ended.stderr_bytes;
  EXPECT_EQ(ended.stderr_bytes, "the watcher runs\nno watcher\n");
}

}  // namespace
