// Faults at the product's system calls, carried by the one launcher as data: the run's group is
// killed right before or after its Nth trapped call, or a call fails with the errno planned, and
// the launch returns what the trap saw. The product is trap_target (common's tests), whose
// trapped calls are exactly those its arguments name.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "common/syscall_trap.hpp"
#include "support/launch.hpp"
#include "support/sandbox.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using common::syscall_trap::CrashPoint;
using common::syscall_trap::CrashReached;
using common::syscall_trap::FailedCall;
using common::syscall_trap::Moment;

class LaunchFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = common::syscall_trap::unavailable()) GTEST_SKIP() << *reason;
  }
  // trap_target's relative paths land in the run's working directory in the home.
  fs::path in_run_directory(const std::string& name) const {
    return home_.path() / std::string(product_working_directory) / name;
  }
  std::optional<std::string> content(const std::string& name) const {
    if (!fs::exists(in_run_directory(name))) return std::nullopt;
    return common::read_whole_file(in_run_directory(name));
  }
  Launched launch(const RunFaults& faults) const {
    Launch launch;
    // Calls: 1 openat a, 2 write a, 3 fdatasync a, 4 openat b, 5 write b, 6 write of the report.
    launch.command = {TRAP_TARGET, {"sync:a:one", "create:b:two"}, {}, {}};
    launch.home = home_.path();
    launch.faults = faults;
    launch.list_home_changes = false;
    return launch_product(launch);
  }

  SandboxHome home_ = setup_sandbox_home();
};

TEST_F(LaunchFaultsTest, CrashPointKillsTheGroupRightBeforeOrAfterTheNthCall) {
  const struct {
    CrashPoint point;
    CrashReached reached;
    const char* call;
    std::optional<std::string> a;
    std::optional<std::string> b;
  } cases[] = {
      {{1, Moment::before}, CrashReached::before_call, "openat", std::nullopt, std::nullopt},
      {{2, Moment::before}, CrashReached::before_call, "write", "", std::nullopt},
      {{2, Moment::after}, CrashReached::after_call, "write", "one", std::nullopt},
      {{5, Moment::after}, CrashReached::after_call, "write", "one", "two"},
  };
  for (const auto& c : cases) {
    fs::remove(in_run_directory("a"));
    fs::remove(in_run_directory("b"));
    RunFaults faults;
    faults.crash_point = c.point;
    const Launched run = launch(faults);
    const std::string label = std::to_string(c.point.index);
    EXPECT_FALSE(run.failed) << label << ": " << run.failure;
    EXPECT_TRUE(run.crashed) << label;
    EXPECT_EQ(run.signal, SIGKILL) << label;
    EXPECT_EQ(run.stdout_bytes, "") << label;
    ASSERT_TRUE(run.trapped.has_value()) << label;
    EXPECT_EQ(run.trapped->crash, c.reached) << label;
    ASSERT_TRUE(run.trapped->crash_call.has_value()) << label;
    EXPECT_EQ(run.trapped->crash_call->index, c.point.index) << label;
    EXPECT_EQ(run.trapped->crash_call->name, c.call) << label;
    EXPECT_TRUE(run.trapped->crash_call->text.starts_with(std::string(c.call) + "("))
        << run.trapped->crash_call->text;
    EXPECT_EQ(content("a"), c.a) << label;
    EXPECT_EQ(content("b"), c.b) << label;
  }
}

// A crash point after the run's last call is met at its end: the run was not killed.
TEST_F(LaunchFaultsTest, CrashPointPastTheLastCallLeavesTheRunToEnd) {
  RunFaults faults;
  faults.crash_point = CrashPoint{6, Moment::after};
  const Launched run = launch(faults);
  EXPECT_FALSE(run.crashed);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.stdout_bytes, "fdatasync ok\ncreate ok\n");
  ASSERT_TRUE(run.trapped.has_value());
  EXPECT_EQ(run.trapped->crash, CrashReached::at_end_of_run);
  EXPECT_EQ(run.trapped->calls, 6u);
}

TEST_F(LaunchFaultsTest, FailedCallGetsItsErrorAndTheLaunchNamesIt) {
  for (const int error : {EIO, ENOSPC}) {
    RunFaults faults;
    faults.failed_call = FailedCall{"fdatasync", 1, error};
    const Launched run = launch(faults);
    EXPECT_FALSE(run.crashed);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_bytes,
              "fdatasync error: " + std::string(std::strerror(error)) + "\ncreate ok\n");
    ASSERT_TRUE(run.trapped.has_value());
    ASSERT_TRUE(run.trapped->failed.has_value());
    EXPECT_EQ(run.trapped->failed->index, 3u);
    EXPECT_EQ(run.trapped->failed->text, "fdatasync(3 <" + in_run_directory("a").string() + ">)");
    EXPECT_EQ(run.trapped->error_given, error);
    EXPECT_EQ(run.trapped->errors, std::vector<std::string>{});
  }
  // A name the run never calls that often fails nothing.
  RunFaults faults;
  faults.failed_call = FailedCall{"fdatasync", 2, EIO};
  const Launched run = launch(faults);
  EXPECT_EQ(run.stdout_bytes, "fdatasync ok\ncreate ok\n");
  ASSERT_TRUE(run.trapped.has_value());
  EXPECT_FALSE(run.trapped->failed.has_value());
}

// Without faults at its calls a run is not trapped at all.
TEST_F(LaunchFaultsTest, RunWithoutCallFaultsIsNotTrapped) {
  const Launched run = launch({});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(run.trapped.has_value());
}

}  // namespace
}  // namespace support
