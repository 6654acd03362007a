// An interrupted suite kills its running products and removes its sandbox homes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "files.hpp"
#include "sandbox.hpp"
#include "test_helpers.hpp"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the helper with its own temporary directory and its stdout in a file.
child_process::Child start_helper(const fs::path& temp_dir, const fs::path& output,
                                  const fs::path& pid_file) {
  child_process::Options options;
  options.stdin_stream = child_process::Stream::null();
  options.stdout_stream = child_process::Stream::file(output);
  return child_process::Child(
      {INTERRUPTION_HELPER_PATH, {pid_file.string()}, {{"TMPDIR", temp_dir.string()}}, {}},
      options);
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

    child_process::Child helper = start_helper(temp_dir, scratch.path() / "out", pid_file);
    const pid_t product = testing::wait_for_pid_file(pid_file);
    ASSERT_GT(product, 0);
    ASSERT_EQ(::kill(helper.pid(), c.signal_number), 0);
    // Bounded, so a broken clean-up fails the test instead of hanging it.
    const child_process::Result ended = helper.finish("", 10s);

    ASSERT_EQ(ended.signal, 0) << "helper ended by signal " << ended.signal << ": "
                               << ended.stderr_bytes;
    EXPECT_EQ(ended.exit_code, c.exit_status);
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
    child_process::Child helper = start_helper(temp_dir, scratch.path() / "out", "--lay-fixtures");
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30'000)(random)));
    const int signal_number = round % 2 == 0 ? SIGINT : SIGTERM;
    ASSERT_EQ(::kill(helper.pid(), signal_number), 0);
    // Bounded, so a broken clean-up fails the test instead of hanging it.
    const child_process::Result ended = helper.finish("", 10s);
    // Killed before it installed its handler: then it made no home either.
    if (ended.signal == 0) {
      EXPECT_EQ(ended.exit_code, 128 + signal_number) << round;
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp_dir))
      left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << "round " << round << ": " << left.size() << " homes left";
  }
}

}  // namespace
}  // namespace hook_chain
