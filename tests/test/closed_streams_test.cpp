// The suite started with its standard input and output closed, as some daemons and CI runners
// start programs: its own descriptors must not take fds 0-2, and it must end with the harness's
// io-error status and remove every home.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/child_process.hpp"
#include "support/files.hpp"
#include "support/sandbox.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ClosedStreams, SuiteWithStdinAndStdoutClosedEndsWithIoErrorAndLeavesNoHome) {
  const SandboxHome scratch = setup_sandbox_home();
  const fs::path temp_dir = scratch.path() / "tmp";
  fs::create_directory(temp_dir);
  const fs::path error_file = scratch.path() / "stderr";

  common::child_process::Options options;
  options.stdin_stream = common::child_process::Stream::closed();
  options.stdout_stream = common::child_process::Stream::closed();
  options.stderr_stream = common::child_process::Stream::file(error_file);
  // Bounded, so a suite that hangs fails the test instead of hanging it.
  const common::child_process::Result ended = common::child_process::run(
      {SUITE_EXECUTABLE, {}, {{"TMPDIR", temp_dir.string()}}, {}}, "", 60s, options);

  ASSERT_EQ(ended.signal, 0) << "ended by signal " << ended.signal;
  EXPECT_EQ(ended.exit_code, 101);
  EXPECT_TRUE(fs::is_empty(temp_dir));
  const std::string errors = read_file(error_file);
  EXPECT_NE(errors.find("io error"), std::string::npos) << errors;
}

}  // namespace
}  // namespace support
