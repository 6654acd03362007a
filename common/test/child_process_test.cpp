// The child-process module, against the suite's stand-in product started with its mode on the
// command line.
#include "common/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/file_io.hpp"
#include "common/testing/process_checks.hpp"
#include "common/testing/scratch_directory.hpp"
#include "common/unique_fd.hpp"

namespace common::child_process {
namespace {

using namespace std::chrono_literals;
using common::testing::process_is_gone;
using common::testing::wait_for_pid_file;
namespace fs = std::filesystem;

Command fake(std::vector<std::string> mode) {
  return {STAND_IN_CHILD, std::move(mode), {}, {}};
}

Result run_fake(std::vector<std::string> mode, std::string_view input = "",
                std::chrono::milliseconds limit = 30s, const Options& options = {}) {
  return run(fake(std::move(mode)), input, limit, options);
}

Error run_fake_expecting_error(std::vector<std::string> mode, std::string_view input,
                               std::chrono::milliseconds limit) {
  try {
    run_fake(std::move(mode), input, limit);
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "the run did not fail";
  return Error(Error::Stage::spawn, "");
}

// The pid has been reaped: it is no child of this process any more. Looks without reaping.
bool reaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 &&
         errno == ECHILD;
}

// Still running, looked at once: no zombie, still there.
bool process_is_gone_now(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

TEST(ChildEnvironment, OverridesReplaceEveryInheritedEntryOfTheirName) {
  const char* base[] = {"HOME=/home/suite", "PATH=/bin", "HOME=/duplicate", "EMPTY=", "NOEQUALS",
                        "KIV_HOME_X=kept",  nullptr};
  const EnvironmentOverrides overrides = {
      {"HOME", "/sandbox"}, {"KIV_HOME", "/sandbox/.kiv"}, {"HOME", "/sandbox-last"}};
  EXPECT_EQ(child_environment(base, overrides),
            (std::vector<std::string>{"PATH=/bin", "EMPTY=", "NOEQUALS", "KIV_HOME_X=kept",
                                      "KIV_HOME=/sandbox/.kiv", "HOME=/sandbox-last"}));
  EXPECT_EQ(child_environment(base, {}).size(), 6u);
}

TEST(ChildEnvironment, RemovedNamesAreLeftOutUnlessSetAgain) {
  const char* base[] = {"HOME=/home/suite",     "VEK_SESSION_ID=own",    "PATH=/bin",
                        "VEK_SESSION_ID=again", "VEK_SESSION_ID_X=kept", nullptr};
  EXPECT_EQ(child_environment(base, {}, {"VEK_SESSION_ID"}),
            (std::vector<std::string>{"HOME=/home/suite", "PATH=/bin", "VEK_SESSION_ID_X=kept"}));
  EXPECT_EQ(child_environment(base, {{"HOME", "/sandbox"}}, {"HOME", "PATH"}),
            (std::vector<std::string>{"VEK_SESSION_ID=own", "VEK_SESSION_ID=again",
                                      "VEK_SESSION_ID_X=kept", "HOME=/sandbox"}));
}

TEST(Run, ChildSeesTheEnvironmentWithOverridesAndRemovals) {
  Command command = fake({"env"});
  command.env_overrides = {{"CHILD_PROCESS_TEST_SET", "set"}};
  command.env_removed = {"PATH"};
  const Result result = run(command, "", 30s);
  const std::string listing = "\n" + result.stdout_bytes;
  EXPECT_NE(listing.find("\nCHILD_PROCESS_TEST_SET=set\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("\nPATH="), std::string::npos) << listing;
}

TEST(Run, ReportsTheExitCodeOrTheSignal) {
  const struct {
    std::vector<std::string> mode;
    int exit_code;
    int signal;
  } cases[] = {{{"exit", "0"}, 0, 0},
               {{"exit", "3"}, 3, 0},
               {{"exit", "255"}, 255, 0},
               {{"kill-self"}, -1, SIGKILL}};
  for (const auto& c : cases) {
    const Result result = run_fake(c.mode);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.mode[0];
    EXPECT_EQ(result.signal, c.signal) << c.mode[0];
  }
}

TEST(Run, FeedsTheInputWholeThenEndOfFile) {
  std::string large(300'000, 'x');  // several pipe buffers: short writes must be continued
  for (std::size_t i = 0; i < large.size(); i += 997)
    large[i] = static_cast<char>('a' + i % 26);
  for (const std::string& input : {std::string(), std::string("no line feed"), large}) {
    const Result result = run_fake({"echo"}, input);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_bytes, input);
    EXPECT_EQ(result.stderr_bytes, "");
  }
}

TEST(Run, DrainsBothStreamsAtOnce) {
  constexpr std::size_t four_mib = 4 << 20;
  const Result result = run_fake({"flood", std::to_string(four_mib)});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_bytes.size(), four_mib);
  EXPECT_EQ(result.stderr_bytes, result.stdout_bytes);
  EXPECT_EQ(result.stdout_dropped, 0u);
}

// A flood past the limit is kept up to the limit and counted beyond it; the child is drained to
// its end all the same, so it exits instead of stalling on a full pipe.
TEST(Run, OutputPastTheCaptureLimitIsCountedAndDropped) {
  constexpr std::size_t flood = 1 << 20;
  const Result whole = run_fake({"flood", std::to_string(flood)});
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1000}, flood - 1}) {
    Options options;
    options.capture_limit = limit;
    const Result kept = run_fake({"flood", std::to_string(flood)}, "", 30s, options);
    EXPECT_EQ(kept.exit_code, 0) << limit;
    EXPECT_EQ(kept.stdout_bytes, whole.stdout_bytes.substr(0, limit));
    EXPECT_EQ(kept.stderr_bytes, whole.stderr_bytes.substr(0, limit));
    EXPECT_EQ(kept.stdout_dropped, flood - limit);
    EXPECT_EQ(kept.stderr_dropped, flood - limit);
  }
}

TEST(Run, KeepsAtLeastSixteenMebibytesByDefault) {
  EXPECT_GE(Options{}.capture_limit, std::size_t{16} << 20);
}

// A write to a pipe nobody reads raises SIGPIPE, whose default action would end the whole
// parent, and then fails with EPIPE, which is no error of the child's.
TEST(Run, ChildExitingWithoutReadingInputDoesNotKillTheParent) {
  sigset_t mask_before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_before), 0);
  const std::string input(8 << 20, 'x');
  const Result result = run_fake({"exit", "0", "bye"}, input);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_bytes, "bye");

  sigset_t mask_after;
  sigset_t pending;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_after), 0);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&mask_after, SIGPIPE), sigismember(&mask_before, SIGPIPE));
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Run, ExecutableThatCannotStartIsASpawnError) {
  const common::testing::ScratchDirectory scratch("child-process-test");
  std::ofstream(scratch.path() / "not-executable") << "#!/bin/sh\n";
  const struct {
    fs::path executable;
    std::string description;
  } cases[] = {
      {scratch.path() / "missing", "No such file or directory"},
      {scratch.path() / "not-executable", "Permission denied"},
  };
  for (const auto& c : cases) {
    try {
      run({c.executable, {}, {}, {}}, "input", 30s);
      ADD_FAILURE() << c.executable << " started";
    } catch (const Error& error) {
      EXPECT_EQ(error.stage(), Error::Stage::spawn);
      EXPECT_EQ(std::string(error.what()), c.description);
    }
  }
}

// Whatever the parent's thread has blocked or ignored, the child starts clean, and in a process
// group of its own that a time-out can kill whole.
TEST(Run, ChildStartsInItsOwnGroupWithDefaultSignalState) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t previous_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_action {};
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &previous_action), 0);

  const Result result = run_fake({"state"});
  Options in_parents_group;
  in_parents_group.own_process_group = false;
  const Result shared = run_fake({"state"}, "", 30s, in_parents_group);

  ASSERT_EQ(sigaction(SIGUSR2, &previous_action, nullptr), 0);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr), 0);
  EXPECT_EQ(result.stdout_bytes,
            "pgid=pid\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(shared.stdout_bytes,
            "pgid!=pid\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// Only 0-2 reach a child: not the pipes of children that other threads are starting at the same
// moment, and not a descriptor the parent holds without close-on-exec.
TEST(Run, NoDescriptorLeaksWhenEightThreadsStartChildrenAtOnce) {
  const common::UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable.is_open());
  std::vector<std::string> listings[8];
  {
    std::vector<std::jthread> threads;
    for (auto& listing : listings) {
      threads.emplace_back([&listing] {
        for (int run = 0; run < 10; ++run)
          listing.push_back(run_fake({"fds"}).stdout_bytes);
      });
    }
  }
  for (const auto& listing : listings) {
    ASSERT_EQ(listing.size(), 10u);
    for (const auto& fds : listing)
      EXPECT_EQ(fds, "0 1 2 ");
  }
}

TEST(Run, OutputIsCollectedUntilAGrandchildLetsGoOfIt) {
  const Result result = run_fake({"grandchild", "150"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_bytes, "parent\nlate\n");
  EXPECT_GE(result.wall_time, 150ms);
}

// At the bound the child's whole process group goes: the child itself, or the process it left
// holding the output, and a child that neither reads its input nor exits.
TEST(Run, TimeLimitKillsTheChildsProcessGroup) {
  const common::testing::ScratchDirectory scratch("child-process-test");
  const std::string pid_file = (scratch.path() / "pid").string();
  const struct {
    std::vector<std::string> mode;
    std::string input;
  } cases[] = {
      {{"sleep", pid_file}, ""},
      {{"sleep", pid_file}, std::string(1 << 20, 'x')},
      {{"grandchild", "-1", pid_file}, ""},
  };
  for (const auto& c : cases) {
    fs::remove(pid_file);
    const Error error = run_fake_expecting_error(c.mode, c.input, 200ms);
    EXPECT_EQ(error.stage(), Error::Stage::wait);
    EXPECT_EQ(std::string(error.what()), "timed out after 200 ms");
    const pid_t left_behind = wait_for_pid_file(pid_file);
    EXPECT_TRUE(process_is_gone(left_behind)) << c.mode[0];
  }
}

// A process the child leaves in its group, with its standard streams elsewhere, lets end of file
// come at once; it must not outlive the run, however the run ends.
TEST(Run, ProcessLeftInTheGroupDoesNotOutliveTheRun) {
  const common::testing::ScratchDirectory scratch("child-process-test");
  const std::string pid_file = (scratch.path() / "straggler.pid").string();
  const struct {
    std::vector<std::string> then;
    std::chrono::milliseconds limit;
    bool times_out;
  } cases[] = {
      {{"exit", "0"}, 30s, false},
      {{"exit", "3"}, 30s, false},
      {{"kill-self"}, 30s, false},
      {{"sleep"}, 300ms, true},
  };
  for (const auto& c : cases) {
    fs::remove(pid_file);
    std::vector<std::string> mode{"straggler", pid_file};
    mode.insert(mode.end(), c.then.begin(), c.then.end());
    if (c.times_out) {
      EXPECT_EQ(run_fake_expecting_error(mode, "", c.limit).stage(), Error::Stage::wait);
    } else {
      EXPECT_NO_THROW(run_fake(mode, "", c.limit)) << c.then[0];
    }
    const pid_t straggler = wait_for_pid_file(pid_file);
    ASSERT_GT(straggler, 0);
    EXPECT_TRUE(process_is_gone(straggler)) << c.then[0];
    if (!process_is_gone(straggler)) ::kill(straggler, SIGKILL);
  }
}

TEST(Run, StreamsCanGoElsewhereThanPipes) {
  const common::testing::ScratchDirectory scratch("child-process-test");
  const fs::path file = scratch.path() / "out";
  {
    Options options;
    options.stdout_stream = Stream::file(file);
    const Result result = run_fake({"args", "to-file"}, "", 30s, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_bytes, "");
    EXPECT_EQ(common::read_whole_file(file), "args\nto-file\n");
  }
  const struct {
    Stream stdin_stream;
    Stream stdout_stream;
    std::vector<std::string> mode;
    std::string stdout_bytes;
    std::string stderr_bytes;
  } cases[] = {
      {Stream::null(), Stream::pipe(), {"echo"}, "", ""},
      {Stream::abandoned_pipe(), Stream::pipe(), {"echo"}, "", ""},
      {Stream::file(file), Stream::pipe(), {"echo"}, "args\nto-file\n", ""},
      {Stream::pipe(), Stream::null(), {"args", "x"}, "", ""},
      {Stream::pipe(), Stream::closed(), {"fds"}, "", ""},
      // The child's write fails with EPIPE (SIGPIPE is at its default: the child dies of it).
      {Stream::pipe(), Stream::abandoned_pipe(), {"flood", "10"}, "", ""},
  };
  for (const auto& c : cases) {
    Options options;
    options.stdin_stream = c.stdin_stream;
    options.stdout_stream = c.stdout_stream;
    const Result result = run_fake(c.mode, "", 30s, options);
    EXPECT_EQ(result.stdout_bytes, c.stdout_bytes) << c.mode[0];
    EXPECT_EQ(result.stderr_bytes, c.stderr_bytes) << c.mode[0];
  }
}

// Runs nothing, or fails with the errno it holds.
class HookReturning final : public BeforeExec {
 public:
  explicit HookReturning(int error) : error_(error) {}
  int run_in_child() const noexcept override { return error_; }

 private:
  int error_;
};

// A child started by hand for a hook between fork and exec gets what posix_spawn gives: a clean
// signal state, its own group, only 0-2, its streams; a failed step is a spawn error.
TEST(Run, ChildForkedForAHookStartsAsASpawnedOneDoes) {
  const common::testing::ScratchDirectory scratch("child-process-test");
  const common::UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable.is_open());
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_action {};
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &previous_action), 0);
  const HookReturning no_op(0);
  Options options;
  options.before_exec = &no_op;
  const Result state = run_fake({"state"}, "", 30s, options);
  ASSERT_EQ(sigaction(SIGUSR2, &previous_action, nullptr), 0);
  EXPECT_EQ(state.stdout_bytes, "pgid=pid\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(run_fake({"fds"}, "", 30s, options).stdout_bytes, "0 1 2 ");
  EXPECT_EQ(run_fake({"echo"}, "fed", 30s, options).stdout_bytes, "fed");

  Options to_file = options;
  to_file.stdout_stream = Stream::file(scratch.path() / "out");
  EXPECT_EQ(run_fake({"args", "x"}, "", 30s, to_file).exit_code, 0);
  EXPECT_EQ(common::read_whole_file(scratch.path() / "out"), "args\nx\n");

  const common::UniqueFd directory(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(directory.is_open());
  Options elsewhere = options;
  elsewhere.working_directory = directory.get();
  EXPECT_EQ(run_fake({"pwd"}, "", 30s, elsewhere).stdout_bytes, scratch.path().string() + "\n");

  const HookReturning refusing(EPERM);
  Options refused;
  refused.before_exec = &refusing;
  const struct {
    fs::path executable;
    const Options* options;
    std::string description;
  } failures[] = {
      {STAND_IN_CHILD, &refused, "Operation not permitted"},
      {scratch.path() / "missing", &options, "No such file or directory"},
  };
  for (const auto& c : failures) {
    try {
      run({c.executable, {"echo"}, {}, {}}, "", 30s, *c.options);
      ADD_FAILURE() << c.executable << " started";
    } catch (const Error& error) {
      EXPECT_EQ(error.stage(), Error::Stage::spawn);
      EXPECT_EQ(std::string(error.what()), c.description);
    }
  }
  EXPECT_TRUE(unreaped_children().empty());
}

// Records what the module tells it, and can fail right after the child started.
class RecordingObserver final : public SpawnObserver {
 public:
  explicit RecordingObserver(bool fail_after_spawn) : fail_after_spawn_(fail_after_spawn) {}
  void around_spawn(const std::function<pid_t()>& spawn) override {
    started = spawn();
    if (fail_after_spawn_) throw std::runtime_error("bookkeeping failed");
  }
  void before_reap(pid_t pid) noexcept override {
    before_reap_of = pid;
    still_unreaped = !reaped(pid);
  }
  pid_t started = -1;
  pid_t before_reap_of = -1;
  bool still_unreaped = false;

 private:
  bool fail_after_spawn_;
};

TEST(Child, ObserverLearnsOfTheStartAndOfTheReapingAhead) {
  RecordingObserver observer(false);
  Options options;
  options.observer = &observer;
  const Result result = run_fake({"exit", "0"}, "", 30s, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_GT(observer.started, 0);
  EXPECT_EQ(observer.before_reap_of, observer.started);
  EXPECT_TRUE(observer.still_unreaped);
  EXPECT_TRUE(reaped(observer.started));
}

TEST(Child, ChildWhoseBookkeepingFailsAfterTheSpawnIsKilledAndReaped) {
  RecordingObserver observer(true);
  Options options;
  options.observer = &observer;
  EXPECT_THROW(Child(fake({"sleep"}), options), std::runtime_error);
  ASSERT_GT(observer.started, 0);
  EXPECT_EQ(observer.before_reap_of, observer.started);
  EXPECT_TRUE(reaped(observer.started));
}

TEST(Child, InputWrittenInStepsThenClosedReachesTheChild) {
  Child child(fake({"echo"}));
  child.write_input("first ", 30s);
  child.write_input("second", 30s);
  child.close_input();
  const Result result = child.finish("", 30s);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_bytes, "first second");
}

TEST(Child, ReadsOutputWhileTheChildRunsThenKillsIt) {
  Child child(fake({"flood", std::to_string(64 << 20)}));
  const std::string& started = child.read_stdout(1, 30s);
  EXPECT_FALSE(started.empty());
  EXPECT_LT(started.size(), std::size_t{64} << 20);
  const pid_t pid = child.pid();
  EXPECT_EQ(child.kill_and_reap().signal, SIGKILL);
  EXPECT_TRUE(reaped(pid));
}

// A killed child's last words are still in the pipes: draining before the reaping keeps them, and
// the kill alone does not.
TEST(Child, KillingWithADrainKeepsWhatTheChildWroteBeforeIt) {
  const common::testing::ScratchDirectory scratch("child-process-test");
  for (const bool drain : {true, false}) {
    const fs::path pid_file = scratch.path() / (drain ? "drained" : "not-drained");
    Child child(fake({"say-then-sleep", "last-words", pid_file.string()}));
    const pid_t pid = wait_for_pid_file(pid_file);
    ASSERT_EQ(pid, child.pid());
    const Result result = drain ? child.kill_drain_and_reap(5s) : child.kill_and_reap();
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(result.stdout_bytes, drain ? "last-words" : "") << "drain " << drain;
    EXPECT_EQ(result.stderr_bytes, drain ? "last-words" : "") << "drain " << drain;
    EXPECT_TRUE(reaped(pid));
  }
}

// A leak checker traces its own program at exit from a process in the program's group. A kill
// that landed then found the zombie still traced while the checker died with the group, and the
// run failed naming the checker as a tracer holding the child. It is waited for instead.
TEST(Child, TracerInTheChildsOwnGroupIsNoHolder) {
  const common::testing::ScratchDirectory scratch("child-process-test");
  const fs::path pid_file = scratch.path() / "tracer.pid";
  Child child(fake({"traced-within", pid_file.string()}));
  const pid_t tracer = wait_for_pid_file(pid_file);
  ASSERT_GT(tracer, 0);
  try {
    EXPECT_EQ(child.kill_drain_and_reap(5s).signal, SIGKILL);
  } catch (const TracerKilled& error) {
    ADD_FAILURE() << error.what();
  }
  EXPECT_TRUE(process_is_gone(tracer));
}

// A hung child fails the caller at the bound of any call that waits on it, and is gone after.
TEST(Child, EveryWaitingCallIsBoundedInTime) {
  const auto read_some = [](Child& child) { child.read_stdout(1, 200ms); };
  const auto feed = [](Child& child) { child.write_input(std::string(1 << 20, 'x'), 200ms); };
  const auto finish = [](Child& child) { child.finish("", 200ms); };
  for (const auto& step : {+read_some, +feed, +finish}) {
    Child child(fake({"sleep"}));
    const pid_t pid = child.pid();
    try {
      step(child);
      ADD_FAILURE() << "no time-out";
    } catch (const TimedOut& error) {
      EXPECT_EQ(error.stage(), Error::Stage::wait);
      EXPECT_EQ(error.bound(), 200ms);
      EXPECT_EQ(std::string(error.what()), "timed out after 200 ms");
      EXPECT_FALSE(error.child_had_ended);
    }
    EXPECT_TRUE(reaped(pid));
  }
  Child child(fake({"sleep"}));
  EXPECT_FALSE(child.wait_for_exit(100ms));
}

// Once reaped, the pid may be another process's: no call may touch it again.
TEST(Child, CallsAfterTheReapingAreRefused) {
  const auto read_some = [](Child& child) { child.read_stdout(1, 200ms); };
  const auto feed = [](Child& child) { child.write_input("x", 200ms); };
  const auto finish = [](Child& child) { child.finish("", 200ms); };
  const auto kill_again = [](Child& child) { child.kill_and_reap(); };
  for (const auto& step : {+read_some, +feed, +finish, +kill_again}) {
    Child child(fake({"sleep"}));
    child.kill_and_reap();
    EXPECT_THROW(step(child), std::logic_error);
  }
}

// A child that ended at once while a process it left in another session kept its output open:
// the time-out says so, with the child's own ending and the holder.
TEST(Child, TimeOutNamesTheEndingAndWhoHeldTheOutputOpen) {
  const common::testing::ScratchDirectory scratch("child-process-test");
  const std::string pid_file = (scratch.path() / "holder.pid").string();
  try {
    run_fake({"holder", pid_file}, "", 300ms);
    ADD_FAILURE() << "no time-out";
  } catch (const TimedOut& error) {
    EXPECT_TRUE(error.child_had_ended);
    EXPECT_EQ(error.exit_code, 0);
    EXPECT_EQ(error.signal, 0);
    const pid_t holder = wait_for_pid_file(pid_file);
    ASSERT_EQ(error.pipe_holders.size(), 1u);
    EXPECT_EQ(error.pipe_holders[0].pid, holder);
    EXPECT_EQ(error.pipe_holders[0].command_line,
              std::string(STAND_IN_CHILD) + " holder " + pid_file);
    ::kill(holder, SIGKILL);
  }
}

TEST(Run, OwnSessionOnlyWhenAsked) {
  for (const bool own_session : {false, true}) {
    Options options;
    options.own_session = own_session;
    EXPECT_EQ(run_fake({"session"}, "", 30s, options).stdout_bytes,
              own_session ? "sid=pid\n" : "sid!=pid\n");
  }
}

// What a child leaves running in a session of its own comes back to this process as a
// subreaper: it is killed with what it started, reaped and named, while a child started here
// stays untouched.
TEST(Adopted, LeftoversAreKilledReapedAndNamedOwnChildrenSpared) {
  become_subreaper();
  const common::testing::ScratchDirectory scratch("child-process-test");
  const std::string pid_file = (scratch.path() / "daemon.pid").string();
  Child own(fake({"sleep"}));
  const Result ended = run_fake({"daemon", pid_file, "exit", "0"});
  EXPECT_EQ(ended.exit_code, 0);
  const pid_t daemon = wait_for_pid_file(pid_file);
  ASSERT_GT(daemon, 0);

  const std::vector<StrayProcess> strays =
      collect_adopted([](const AdoptedProcess&) { return true; }, 0, 10s);
  ASSERT_EQ(strays.size(), 2u);  // the daemon and the child it started
  EXPECT_EQ(strays[0].pid, daemon);
  EXPECT_EQ(strays[0].command_line,
            std::string(STAND_IN_CHILD) + " daemon " + pid_file + " exit 0");
  EXPECT_TRUE(reaped(daemon));
  EXPECT_TRUE(reaped(strays[1].pid));
  EXPECT_FALSE(process_is_gone_now(own.pid()));
  EXPECT_TRUE(collect_adopted([](const AdoptedProcess&) { return true; }, 0, 1s).empty());
}

TEST(DescribeTimeLimit, UsesSecondsWhenWhole) {
  EXPECT_EQ(describe_time_limit(30s), "30 s");
  EXPECT_EQ(describe_time_limit(200ms), "200 ms");
  EXPECT_EQ(describe_time_limit(1500ms), "1500 ms");
}

}  // namespace
}  // namespace common::child_process
