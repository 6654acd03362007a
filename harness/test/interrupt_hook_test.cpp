// The interrupt hook ends a test program on a signal: the run stops, every clean-up runs, the
// report closes with the tests that finished, and the process ends by that signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "common/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using child_process::Stream;

TEST(InterruptHook, RunsEveryCleanUpClosesTheReportAndEndsByTheSignal) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal_number);
    child_process::Options options;
    options.stdin_stream = Stream::null();
    child_process::Child helper({INTERRUPT_HOOK_HELPER_PATH, {"--test-threads", "1"}, {}, {}},
                                options);
    // The report's first test line comes once the first test is done and the second runs.
    const std::string& report = helper.read_stdout(1, 10s);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (report.find("test a_passes ... ok\ntest b_waits_for_the_signal ... ") ==
               std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      helper.read_stdout(report.size() + 1, 10s);
    }
    ASSERT_NE(report.find("test b_waits_for_the_signal ... "), std::string::npos) << report;
    ASSERT_EQ(::kill(helper.pid(), signal_number), 0);
    const child_process::Result ended = helper.finish("", 10s);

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

}  // namespace
