// An interrupted suite kills its running products and removes its sandbox homes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "child_environment.hpp"
#include "files.hpp"
#include "sandbox.hpp"
#include "test_helpers.hpp"

extern char** environ;

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

// Starts the helper with its own temporary directory and its stdout in a file.
pid_t start_helper(const fs::path& temp_dir, const fs::path& output, const fs::path& argument) {
  std::vector<std::string> environment =
      child_environment(environ, {{"TMPDIR", temp_dir.string()}});
  std::vector<char*> envp;
  for (auto& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = INTERRUPTION_HELPER_PATH;
  std::string pid_argument = argument.string();
  char* argv[] = {program.data(), pid_argument.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  return pid;
}

// The helper's wait status, or nothing if it has not ended within ten seconds (then it is
// killed, so a broken cleanup fails the test instead of hanging it).
std::optional<int> wait_bounded(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

TEST(Interruption, KillsRunningProductsAndRemovesSandboxHomes) {
  const struct {
    int signal_number;
    int exit_status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& c : cases) {
    const SandboxHome scratch = setup_sandbox_home();
    const fs::path temp_dir = scratch.path() / "tmp";
    fs::create_directory(temp_dir);
    const fs::path pid_file = scratch.path() / "product.pid";

    const pid_t helper = start_helper(temp_dir, scratch.path() / "out", pid_file);
    ASSERT_GT(helper, 0);
    const pid_t product = testing::wait_for_pid_file(pid_file);
    ASSERT_GT(product, 0);
    ASSERT_EQ(::kill(helper, c.signal_number), 0);
    const std::optional<int> ended = wait_bounded(helper);
    ASSERT_TRUE(ended.has_value()) << "the helper did not end after signal " << c.signal_number;
    const int status = *ended;

    ASSERT_TRUE(WIFEXITED(status)) << "helper ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
    const bool product_gone = testing::process_is_gone(product);
    EXPECT_TRUE(product_gone);
    if (!product_gone) ::kill(product, SIGKILL);
    EXPECT_TRUE(fs::is_empty(temp_dir));
    const std::string listed = read_file(scratch.path() / "out");
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 2) << listed;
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
    const pid_t helper = start_helper(temp_dir, scratch.path() / "out", "--lay-fixtures");
    ASSERT_GT(helper, 0);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30'000)(random)));
    const int signal_number = round % 2 == 0 ? SIGINT : SIGTERM;
    ASSERT_EQ(::kill(helper, signal_number), 0);
    const std::optional<int> ended = wait_bounded(helper);
    ASSERT_TRUE(ended.has_value()) << "round " << round;
    if (WIFEXITED(*ended)) {
      EXPECT_EQ(WEXITSTATUS(*ended), 128 + signal_number) << round;
    }
    // Killed before it installed its handler: then it made no home either.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp_dir))
      left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << "round " << round << ": " << left.size() << " homes left";
  }
}

}  // namespace
}  // namespace hook_chain
