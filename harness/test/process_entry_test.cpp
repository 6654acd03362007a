// The entry that a test program's main() calls, exercised on the example program as a child.
#include <gtest/gtest.h>

#include <chrono>

#include "common/child_process.hpp"

namespace {

using common::child_process::Stream;

// Runs the example program with `arguments`, standard input on /dev/null and standard output
// as `stdout_stream` says; standard error is collected.
common::child_process::Result run_child(const std::vector<std::string>& arguments,
                                        Stream stdout_stream) {
  common::child_process::Options options;
  options.stdin_stream = Stream::null();
  options.stdout_stream = std::move(stdout_stream);
  return common::child_process::run({HARNESS_EXAMPLE_PATH, arguments, {}, {}}, "",
                                    std::chrono::seconds(30), options);
}

TEST(ProcessEntry, ReadsItsOwnArgumentsAndReportsOnStandardOutput) {
  const auto result = run_child({"--exact", "addition_of_small_numbers"}, Stream::pipe());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(
      result.stdout_bytes.rfind("\nrunning 1 test\ntest addition_of_small_numbers ... ok\n", 0), 0u)
      << result.stdout_bytes;
  EXPECT_EQ(result.stderr_bytes, "");
}

TEST(ProcessEntry, EndsTheProcessWith101WhenATestFails) {
  const auto result = run_child({"--include-ignored"}, Stream::pipe());
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_NE(result.stdout_bytes.find("test network_round_trip ... FAILED\n"), std::string::npos);
}

TEST(ProcessEntry, WithoutCaptureATestWritesStraightToTheConsole) {
  const auto captured = run_child({"greeting"}, Stream::pipe());
  EXPECT_EQ(captured.stdout_bytes.find("built greeting"), std::string::npos)
      << captured.stdout_bytes;
  const auto uncaptured = run_child({"greeting", "--no-capture"}, Stream::pipe());
  EXPECT_NE(uncaptured.stdout_bytes.find("built greeting: hello, ada\n"), std::string::npos)
      << uncaptured.stdout_bytes;
}

TEST(ProcessEntry, AClosedStandardOutputIsAnIoErrorWithStatus101) {
  const auto result = run_child({}, Stream::closed());
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.stderr_bytes, "error: io error when listing tests: Bad file descriptor\n");
}

// `--list | head -1`: the reader has gone; the process must report, not die of SIGPIPE.
TEST(ProcessEntry, AReaderThatWentAwayDoesNotKillTheProcess) {
  const auto result = run_child({"--list"}, Stream::abandoned_pipe());
  ASSERT_EQ(result.signal, 0) << "ended by signal " << result.signal;
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.stderr_bytes, "error: io error when listing tests: Broken pipe\n");
}

TEST(ProcessEntry, RefusalsGoToStandardErrorWithStatus101) {
  const auto result = run_child({"--no-such-option"}, Stream::pipe());
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.stdout_bytes, "");
  EXPECT_EQ(result.stderr_bytes, "error: Unrecognized option: 'no-such-option'\n");
}

}  // namespace
