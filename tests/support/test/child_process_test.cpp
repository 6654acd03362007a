// The child-process layer, against the fake product started with its mode on the command line.
#include "child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "common/unique_fd.hpp"
#include "files.hpp"
#include "product_path.hpp"
#include "sandbox.hpp"
#include "test_helpers.hpp"

namespace hook_chain {
namespace {

using namespace std::chrono_literals;
using testing::process_is_gone;
using testing::wait_for_pid_file;

ChildCommand fake(std::vector<std::string> mode) {
  return {product_executable_path(), std::move(mode), {}};
}

ChildOutput run_fake(std::vector<std::string> mode, std::string_view input = "",
                     std::chrono::milliseconds limit = 30s) {
  return run_child(fake(std::move(mode)), input, limit);
}

ChildError run_fake_expecting_error(std::vector<std::string> mode, std::string_view input,
                                    std::chrono::milliseconds limit) {
  try {
    run_fake(std::move(mode), input, limit);
  } catch (const ChildError& error) {
    return error;
  }
  ADD_FAILURE() << "the run did not fail";
  return ChildError(ChildError::Stage::spawn, "");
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

TEST(RunChild, ReportsTheExitCodeOrMinusOneAfterASignal) {
  const struct {
    std::vector<std::string> mode;
    std::int32_t exit_code;
  } cases[] = {{{"exit", "0"}, 0}, {{"exit", "3"}, 3}, {{"exit", "255"}, 255}, {{"kill-self"}, -1}};
  for (const auto& c : cases)
    EXPECT_EQ(run_fake(c.mode).exit_code, c.exit_code) << c.mode[0];
}

TEST(RunChild, FeedsTheInputWholeThenEndOfFile) {
  std::string large(300'000, 'x');  // several pipe buffers: short writes must be continued
  for (std::size_t i = 0; i < large.size(); i += 997)
    large[i] = static_cast<char>('a' + i % 26);
  for (const std::string& input : {std::string(), std::string("no line feed"), large}) {
    const ChildOutput output = run_fake({"echo"}, input);
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.stdout_bytes, input);
    EXPECT_EQ(output.stderr_bytes, "");
  }
}

TEST(RunChild, DrainsBothStreamsAtOnce) {
  constexpr std::size_t four_mib = 4 << 20;
  const ChildOutput output = run_fake({"flood", std::to_string(four_mib)});
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_EQ(output.stdout_bytes.size(), four_mib);
  EXPECT_EQ(output.stderr_bytes, output.stdout_bytes);
}

// A write to a pipe nobody reads raises SIGPIPE, whose default action would end the whole
// suite, and then fails with EPIPE, which is no error of the product's.
TEST(RunChild, ProductExitingWithoutReadingInputDoesNotKillSuite) {
  sigset_t mask_before;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
  const std::string input(8 << 20, 'x');
  const ChildOutput output = run_fake({"exit", "0", "bye"}, input);
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_EQ(output.stderr_bytes, "bye");

  sigset_t mask_after;
  sigset_t pending;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&mask_after, SIGPIPE), sigismember(&mask_before, SIGPIPE));
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(RunChild, ExecutableThatCannotStartIsASpawnError) {
  const SandboxHome scratch = setup_sandbox_home();
  write_file(scratch.path() / "not-executable", "#!/bin/sh\n");
  const struct {
    std::filesystem::path executable;
    std::string description;
  } cases[] = {
      {scratch.path() / "missing", "No such file or directory"},
      {scratch.path() / "not-executable", "Permission denied"},
  };
  for (const auto& c : cases) {
    try {
      run_child({c.executable, {}, {}}, "input", 30s);
      ADD_FAILURE() << c.executable << " started";
    } catch (const ChildError& error) {
      EXPECT_EQ(error.stage(), ChildError::Stage::spawn);
      EXPECT_EQ(std::string(error.what()), c.description);
    }
  }
}

// Whatever the suite's thread has blocked or ignored, the product starts clean, and in a
// process group of its own that a time-out can kill whole.
TEST(RunChild, ChildStartsInItsOwnGroupWithDefaultSignalState) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t previous_mask;
  pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_action {};
  sigaction(SIGUSR2, &ignore, &previous_action);

  const ChildOutput output = run_fake({"state"});

  sigaction(SIGUSR2, &previous_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  EXPECT_EQ(output.stdout_bytes,
            "pgid=pid\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// Only 0-2 reach a product: not the pipes of products that other threads are starting at the
// same moment, and not a descriptor the suite holds without close-on-exec.
TEST(RunChild, NoDescriptorLeaksWhenEightThreadsStartProductsAtOnce) {
  const posix::UniqueFd inheritable(::open("/dev/null", O_RDONLY));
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

TEST(RunChild, OutputIsCollectedUntilAGrandchildLetsGoOfIt) {
  const ChildOutput output = run_fake({"grandchild", "150"});
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_EQ(output.stdout_bytes, "parent\nlate\n");
}

// At the bound the product's whole process group goes: the product itself, or the process it
// left holding the output, and a product that neither reads its input nor exits.
TEST(RunChild, TimeLimitKillsTheProductsProcessGroup) {
  const SandboxHome scratch = setup_sandbox_home();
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
    std::filesystem::remove(pid_file);
    const ChildError error = run_fake_expecting_error(c.mode, c.input, 200ms);
    EXPECT_EQ(error.stage(), ChildError::Stage::wait);
    EXPECT_EQ(std::string(error.what()), "timed out after 200 ms");
    const pid_t left_behind = wait_for_pid_file(pid_file);
    EXPECT_TRUE(process_is_gone(left_behind)) << c.mode[0];
  }
}

TEST(DescribeTimeLimit, UsesSecondsWhenWhole) {
  EXPECT_EQ(describe_time_limit(30s), "30 s");
  EXPECT_EQ(describe_time_limit(200ms), "200 ms");
  EXPECT_EQ(describe_time_limit(1500ms), "1500 ms");
}

}  // namespace
}  // namespace hook_chain
