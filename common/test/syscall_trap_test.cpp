// The system call trap against tiny purpose-built children (trap_target), linked dynamically and
// statically: which calls stop, how they are named, and what crash points, failed calls and
// power cuts do to them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "common/durable_files.hpp"
#include "common/file_io.hpp"
#include "common/syscall_supervisor.hpp"
#include "common/syscall_trap.hpp"
#include "common/testing/scratch_directory.hpp"

namespace common::syscall_trap {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path dynamic_target = DYNAMIC_TARGET;
const fs::path static_target = STATIC_TARGET;

struct TrappedRun {
  common::child_process::Result result;
  Outcome outcome;
};

TrappedRun run_trapped(const fs::path& program, std::vector<std::string> arguments, Plan plan,
                       common::DurableFiles* durable = nullptr) {
  Trap trap;
  common::child_process::Options options;
  options.before_exec = &trap;
  common::child_process::Child child({program, std::move(arguments), {}, {}}, options);
  Supervisor supervisor(trap.take_listener(), std::move(plan), durable,
                        [&child] { ::kill(-child.pid(), SIGKILL); });
  TrappedRun run;
  run.result = child.finish("", 30s);
  run.outcome = supervisor.finish();
  EXPECT_EQ(run.outcome.errors, std::vector<std::string>{});
  return run;
}

std::vector<std::string> names_of(const std::vector<Call>& calls) {
  std::vector<std::string> names;
  for (const Call& call : calls)
    names.push_back(call.name);
  return names;
}

class TrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = unavailable()) GTEST_SKIP() << *reason;
  }
  std::string at(const std::string& name) const { return (scratch_.path() / name).string(); }
  std::string read(const std::string& name) const {
    return common::read_whole_file(scratch_.path() / name);
  }
  bool exists(const std::string& name) const { return fs::exists(scratch_.path() / name); }

  common::testing::ScratchDirectory scratch_{"syscall-trap-test"};
};

TEST(Probe, SaysInOneLineWhyCallsCannotBeTrapped) {
  const auto reason = unavailable();
  if (std::getenv("EXPECT_SECCOMP_REFUSED") != nullptr) {
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(*reason,
              "system call faults are not available: seccomp user notification is refused "
              "here: Operation not permitted");
  } else {
    EXPECT_EQ(reason, std::nullopt);
  }
}

// Only the calls that change files or make them durable stop, each counted and named with its
// arguments; a static program is trapped as a dynamic one is.
TEST_F(TrapTest, CountsAndNamesTheTrappedCallsOfStaticAndDynamicChildren) {
  for (const fs::path& program : {dynamic_target, static_target}) {
    const std::vector<std::string> arguments = {"create:" + at("a") + ":one",
                                                "sync:" + at("b") + ":two",
                                                "rename:" + at("a") + ":" + at("c"),
                                                "unlink:" + at("b"),
                                                "mkdir:" + at("d"),
                                                "read:" + at("c")};
    Plan plan;
    plan.keep_calls = true;
    const TrappedRun run = run_trapped(program, arguments, plan);
    EXPECT_EQ(run.result.exit_code, 0) << program;
    EXPECT_EQ(run.result.stdout_bytes,
              "create ok\nfdatasync ok\nrename ok\nunlink ok\nmkdir ok\nread 3 bytes\n");
    EXPECT_EQ(names_of(run.outcome.seen),
              (std::vector<std::string>{"openat", "write", "openat", "write", "fdatasync", "rename",
                                        "unlink", "mkdir", "write"}))
        << program;
    ASSERT_EQ(run.outcome.seen.size(), 9u);
    EXPECT_EQ(run.outcome.calls, 9u);
    EXPECT_EQ(run.outcome.seen[0].text,
              "openat(AT_FDCWD, \"" + at("a") + "\", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0600)");
    EXPECT_EQ(run.outcome.seen[4].text, "fdatasync(3 <" + at("b") + ">)");
    EXPECT_EQ(run.outcome.seen[5].text, "rename(\"" + at("a") + "\", \"" + at("c") + "\")");
    for (std::size_t index = 0; index < run.outcome.seen.size(); ++index) {
      EXPECT_EQ(run.outcome.seen[index].index, index + 1);
      EXPECT_EQ(run.outcome.seen[index].pid, run.outcome.seen[0].pid);
    }
    fs::remove_all(at("c"));
    fs::remove_all(at("d"));
  }
}

// The child's report of a failed exec is sent after the filter is in place: it must not be
// trapped, with no supervisor yet to answer it.
TEST_F(TrapTest, FailedExecIsReportedNotStoppedByTheTrap) {
  Trap trap;
  common::child_process::Options options;
  options.before_exec = &trap;
  try {
    common::child_process::Child child({at("missing"), {}, {}, {}}, options);
    ADD_FAILURE() << "a missing executable started";
  } catch (const common::child_process::Error& error) {
    EXPECT_EQ(error.stage(), common::child_process::Error::Stage::spawn);
    EXPECT_EQ(std::string(error.what()), "No such file or directory");
  }
}

// The child keeps no listener of its own, and a process it forks answers to the same one.
TEST_F(TrapTest, ForkedGrandchildIsTrappedAndNoListenerLeaksIntoTheChild) {
  Plan plan;
  plan.keep_calls = true;
  const TrappedRun run =
      run_trapped(dynamic_target, {"fds", "fork", "create:" + at("g") + ":x"}, plan);
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.result.stdout_bytes, "fds 0 1 2 \ncreate ok\n");
  ASSERT_EQ(names_of(run.outcome.seen),
            (std::vector<std::string>{"write", "openat", "write", "write"}));
  EXPECT_NE(run.outcome.seen[1].pid, run.outcome.seen[0].pid);
  EXPECT_EQ(read("g"), "x");
}

// The planned call gets the error instead of running; the program sees it.
TEST_F(TrapTest, FailedCallGetsThePlannedErrorAndDoesNotRun) {
  const struct {
    int error;
    const char* shown;
  } cases[] = {{EIO, "Input/output error"}, {ENOSPC, "No space left on device"}};
  for (const auto& c : cases) {
    Plan plan;
    plan.failed_call = FailedCall{"fdatasync", 2, c.error};
    const TrappedRun run =
        run_trapped(static_target, {"sync:" + at("a") + ":1", "sync:" + at("b") + ":2"}, plan);
    EXPECT_EQ(run.result.stdout_bytes,
              std::string("fdatasync ok\nfdatasync error: ") + c.shown + "\n");
    ASSERT_TRUE(run.outcome.failed.has_value());
    EXPECT_EQ(run.outcome.failed->text, "fdatasync(3 <" + at("b") + ">)");
    EXPECT_EQ(run.outcome.failed->index, 6u);
    EXPECT_EQ(run.outcome.error_given, c.error);
  }
  // A failed write leaves the file as it was.
  Plan plan;
  plan.failed_call = FailedCall{"write", 1, EIO};
  const TrappedRun run = run_trapped(dynamic_target, {"create:" + at("w") + ":lost"}, plan);
  EXPECT_EQ(run.result.stdout_bytes, "create error: Input/output error\n");
  EXPECT_EQ(read("w"), "");
}

// A failed fcntl unlock was planned as often as a lock: no kernel fails one, and SQLite, told
// its shared memory's lock stayed, retried for 10 s, a tenth of the explorer's time. An unlock
// is neither failed nor counted among the calls of its name.
TEST_F(TrapTest, FailedFcntlIsNeverAnUnlock) {
  Plan plan;
  plan.failed_call = FailedCall{"fcntl", 2, EIO};
  const TrappedRun run = run_trapped(static_target, {"lock:" + at("a"), "lock:" + at("b")}, plan);
  EXPECT_EQ(run.result.stdout_bytes,
            "lock ok\nunlock ok\nlock error: Input/output error\nunlock ok\n");
  ASSERT_TRUE(run.outcome.failed.has_value());
  EXPECT_EQ(run.outcome.failed->name, "fcntl");
}

// Calls: 1 openat a, 2 write a, 3 openat b, 4 write b, 5 write of the report.
TEST_F(TrapTest, CrashPointKillsRightBeforeOrRightAfterTheNthCall) {
  const struct {
    CrashPoint point;
    CrashReached reached;
    const char* a;  // nullptr: no such file
    const char* b;
    const char* call;
  } cases[] = {
      {{1, Moment::before}, CrashReached::before_call, nullptr, nullptr, "openat"},
      {{2, Moment::before}, CrashReached::before_call, "", nullptr, "write"},
      {{2, Moment::after}, CrashReached::after_call, "one", nullptr, "write"},
      {{3, Moment::after}, CrashReached::after_call, "one", "", "openat"},
      {{4, Moment::after}, CrashReached::after_call, "one", "two", "write"},
  };
  for (const auto& c : cases) {
    fs::remove(at("a"));
    fs::remove(at("b"));
    Plan plan;
    plan.crash_point = c.point;
    const TrappedRun run = run_trapped(
        static_target, {"create:" + at("a") + ":one", "create:" + at("b") + ":two"}, plan);
    const std::string label = std::to_string(c.point.index);
    EXPECT_EQ(run.result.signal, SIGKILL) << label;
    EXPECT_EQ(run.result.stdout_bytes, "") << label;
    EXPECT_EQ(run.outcome.crash, c.reached) << label;
    ASSERT_TRUE(run.outcome.crash_call.has_value()) << label;
    EXPECT_EQ(run.outcome.crash_call->index, c.point.index);
    EXPECT_EQ(run.outcome.crash_call->name, c.call);
    if (c.a == nullptr) {
      EXPECT_FALSE(exists("a")) << label;
    } else {
      EXPECT_EQ(read("a"), c.a) << label;
    }
    if (c.b == nullptr) {
      EXPECT_FALSE(exists("b")) << label;
    } else {
      EXPECT_EQ(read("b"), c.b) << label;
    }
  }
  // After the last call: the run ends on its own, and the crash point is met at its end.
  Plan plan;
  plan.crash_point = CrashPoint{5, Moment::after};
  const TrappedRun run = run_trapped(
      static_target, {"create:" + at("a") + ":one", "create:" + at("b") + ":two"}, plan);
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.outcome.crash, CrashReached::at_end_of_run);
}

// Without a callback the run stays held at the crash point until its owner, told by
// crash_point_reached(), kills it; the held call never runs.
TEST_F(TrapTest, HeldRunWaitsForItsOwnerToKillIt) {
  Trap trap;
  common::child_process::Options options;
  options.before_exec = &trap;
  common::child_process::Child child({static_target, {"create:" + at("held") + ":x"}, {}, {}},
                                     options);
  Plan plan;
  plan.crash_point = CrashPoint{1, Moment::before};
  Supervisor supervisor(trap.take_listener(), plan);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!supervisor.crash_point_reached() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(supervisor.crash_point_reached());
  EXPECT_FALSE(child.wait_for_exit(50ms));
  EXPECT_EQ(child.kill_and_reap().signal, SIGKILL);
  const Outcome outcome = supervisor.finish();
  EXPECT_EQ(outcome.crash, CrashReached::before_call);
  EXPECT_FALSE(exists("held"));
}

// Reads, opens to read, stats and the like never reach the supervisor: held at its first
// trapped call, the program has done all of them already.
TEST_F(TrapTest, UntrappedCallsRunWithoutStopping) {
  common::write_whole_file(scratch_.path() / "r", "abc");
  Plan plan;
  plan.crash_point = CrashPoint{1, Moment::before};
  const TrappedRun run =
      run_trapped(dynamic_target, {"read:" + at("r"), "read2:" + at("r"), "read:" + at("r")}, plan);
  EXPECT_EQ(run.outcome.calls, 1u);
  ASSERT_TRUE(run.outcome.crash_call.has_value());
  EXPECT_EQ(run.outcome.crash_call->name, "write");
  EXPECT_TRUE(run.outcome.crash_call->text.starts_with("write(1 <pipe:["))
      << run.outcome.crash_call->text;
}

class PowerCutTest : public TrapTest {
 protected:
  std::string at(const std::string& name) const { return (home_ / name).string(); }
  std::string read(const std::string& name) const { return common::read_whole_file(home_ / name); }

  fs::path home_ = scratch_.path() / "home";
  fs::path shadow_ = scratch_.path() / "shadow";
};

std::vector<std::string> described(const std::vector<common::SetBack>& set_back) {
  std::vector<std::string> text;
  for (const auto& file : set_back) {
    text.push_back(file.path.string() + " " + std::to_string(file.size_before) + "->" +
                   std::to_string(file.size_after));
  }
  std::sort(text.begin(), text.end());
  return text;
}

// What a sync made durable survives the cut; what was only written goes back to its content at
// the last sync, and a file never synced becomes empty. The data of a file synced and then
// renamed stays with the file.
TEST_F(PowerCutTest, SetsWrittenFilesBackToTheirLastSync) {
  fs::create_directories(home_ / "sub");
  fs::create_directory(shadow_);
  common::write_whole_file(home_ / "old", "before");
  common::write_whole_file(home_ / "sub" / "kept", "as found");
  common::DurableFiles durable(home_, shadow_);
  const TrappedRun run = run_trapped(
      dynamic_target,
      {"append:" + at("old") + ":+more", "create:" + at("new") + ":fresh",
       "sync:" + at("synced") + ":safe", "dsync:" + at("direct") + ":now",
       "mapped:" + at("mapped") + ":paged", "sync:" + at("tmp") + ":renamed",
       "rename:" + at("tmp") + ":" + at("final"), "create:" + at("sub/kept") + ":rewritten"},
      {}, &durable);
  ASSERT_EQ(run.result.exit_code, 0) << run.result.stdout_bytes;
  EXPECT_EQ(described(durable.power_cut()),
            (std::vector<std::string>{"new 5->0", "old 11->6", "sub/kept 9->8"}));
  EXPECT_EQ(read("old"), "before");
  EXPECT_EQ(read("new"), "");
  EXPECT_EQ(read("sub/kept"), "as found");
  EXPECT_EQ(read("synced"), "safe");
  EXPECT_EQ(read("direct"), "now");
  EXPECT_EQ(read("mapped"), "paged");
  EXPECT_EQ(read("final"), "renamed");
  // A second cut finds everything as durable as it is.
  EXPECT_EQ(durable.power_cut().size(), 0u);
}

// A failed sync makes nothing durable, and sync() makes everything durable.
TEST_F(PowerCutTest, FailedSyncKeepsNothingAndSyncOfAllKeepsEverything) {
  fs::create_directories(home_);
  fs::create_directory(shadow_);
  common::DurableFiles durable(home_, shadow_);
  Plan plan;
  plan.failed_call = FailedCall{"fdatasync", 1, EIO};
  run_trapped(static_target, {"create:" + at("all") + ":kept", "syncall"}, {}, &durable);
  run_trapped(static_target, {"sync:" + at("failed") + ":data"}, plan, &durable);
  EXPECT_EQ(described(durable.power_cut()), (std::vector<std::string>{"failed 4->0"}));
  EXPECT_EQ(read("all"), "kept");
}

// The walk never leaves the home: a link out of it is neither followed nor set back.
TEST_F(PowerCutTest, LinksOutOfTheHomeAreNotFollowed) {
  fs::create_directories(home_);
  fs::create_directory(shadow_);
  const fs::path outside = scratch_.path() / "outside";
  common::write_whole_file(outside, "mine");
  fs::create_directory_symlink(scratch_.path(), home_ / "up");
  fs::create_symlink(outside, home_ / "link");
  common::DurableFiles durable(home_, shadow_);
  common::write_whole_file(outside, "changed");
  EXPECT_EQ(durable.power_cut().size(), 0u);
  EXPECT_EQ(common::read_whole_file(outside), "changed");
}

TEST_F(PowerCutTest, ShadowInsideTheHomeIsRefused) {
  fs::create_directories(home_ / "shadow");
  EXPECT_THROW(common::DurableFiles(home_, home_ / "shadow"), std::invalid_argument);
  EXPECT_THROW(common::DurableFiles(home_, home_), std::invalid_argument);
}

}  // namespace
}  // namespace common::syscall_trap
