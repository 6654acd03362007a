// An interrupted suite kills its running products and removes its sandbox homes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "common/child_process.hpp"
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

}  // namespace
}  // namespace hook_chain
