// The entry that a test program's main() calls, exercised on the example program as a child.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "child_run.hpp"

namespace {

using harness::testing::ChildStdout;
using harness::testing::run_child;

const std::string kExample = HARNESS_EXAMPLE_PATH;

int exit_status(const harness::testing::ChildResult& result) {
  return WIFEXITED(result.wait_status) ? WEXITSTATUS(result.wait_status) : -1;
}

TEST(ProcessEntry, ReadsItsOwnArgumentsAndReportsOnStandardOutput) {
  const auto result =
      run_child(kExample, {"--exact", "addition_of_small_numbers"}, ChildStdout::pipe);
  EXPECT_EQ(exit_status(result), 0);
  EXPECT_EQ(result.out.rfind("\nrunning 1 test\ntest addition_of_small_numbers ... ok\n", 0), 0u)
      << result.out;
  EXPECT_EQ(result.err, "");
}

TEST(ProcessEntry, EndsTheProcessWith101WhenATestFails) {
  const auto result = run_child(kExample, {"--include-ignored"}, ChildStdout::pipe);
  EXPECT_EQ(exit_status(result), 101);
  EXPECT_NE(result.out.find("test network_round_trip ... FAILED\n"), std::string::npos);
}

TEST(ProcessEntry, WithoutCaptureATestWritesStraightToTheConsole) {
  const auto captured = run_child(kExample, {"greeting"}, ChildStdout::pipe);
  EXPECT_EQ(captured.out.find("built greeting"), std::string::npos) << captured.out;
  const auto uncaptured = run_child(kExample, {"greeting", "--no-capture"}, ChildStdout::pipe);
  EXPECT_NE(uncaptured.out.find("built greeting: hello, ada\n"), std::string::npos)
      << uncaptured.out;
}

TEST(ProcessEntry, AClosedStandardOutputIsAnIoErrorWithStatus101) {
  const auto result = run_child(kExample, {}, ChildStdout::closed);
  EXPECT_EQ(exit_status(result), 101);
  EXPECT_EQ(result.err, "error: io error when listing tests: Bad file descriptor\n");
}

// `--list | head -1`: the reader has gone; the process must report, not die of SIGPIPE.
TEST(ProcessEntry, AReaderThatWentAwayDoesNotKillTheProcess) {
  const auto result = run_child(kExample, {"--list"}, ChildStdout::pipe_without_reader);
  ASSERT_TRUE(WIFEXITED(result.wait_status)) << "ended by signal " << WTERMSIG(result.wait_status);
  EXPECT_EQ(exit_status(result), 101);
  EXPECT_EQ(result.err, "error: io error when listing tests: Broken pipe\n");
}

TEST(ProcessEntry, RefusalsGoToStandardErrorWithStatus101) {
  const auto result = run_child(kExample, {"--no-such-option"}, ChildStdout::pipe);
  EXPECT_EQ(exit_status(result), 101);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "error: Unrecognized option: 'no-such-option'\n");
}

}  // namespace
