// Where the suite makes its homes: TMPDIR as mktemp reads it, and a refusal that names the
// variable and the path when that directory is missing or no directory.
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

// Runs a single test by its exact name in a child process, with TMPDIR overridden for that child
// alone; the 60-second limit bounds a child that hangs.
common::child_process::Result run_one_scenario(const std::string& tmpdir) {
  return common::child_process::run({SUITE_EXECUTABLE,
                                     {"--exact", "hook_check_no_messages_returns_empty"},
                                     {{"TMPDIR", tmpdir}},
                                     {}},
                                    "", 60s);
}

TEST(TempDirectory, AnEmptyTmpdirIsTakenAsUnset) {
  const common::child_process::Result ended = run_one_scenario("");
  EXPECT_EQ(ended.exit_code, 0) << ended.stdout_bytes << ended.stderr_bytes;
  // The exit status alone would not show that the name given to --exact matched a test.
  EXPECT_NE(ended.stdout_bytes.find("1 passed"), std::string::npos) << ended.stdout_bytes;
}

TEST(TempDirectory, AnUnusableTmpdirIsNamedWithItsPath) {
  const SandboxHome scratch = setup_sandbox_home();
  // An empty regular file gives a path that exists but is no directory; "missing" is never
  // created, so the two cases end in different system errors.
  write_file(scratch.path() / "file", "");
  const struct {
    fs::path tmpdir;
    std::string description;
  } cases[] = {
      {scratch.path() / "missing", "No such file or directory"},
      {scratch.path() / "file", "Not a directory"},
  };
  for (const auto& c : cases) {
    // Both paths lie inside scratch, which therefore has to outlive the loop.
    const common::child_process::Result ended = run_one_scenario(c.tmpdir.string());
    EXPECT_EQ(ended.exit_code, 101) << c.tmpdir;
    const std::string expected =
        "temporary directory TMPDIR=" + c.tmpdir.string() + ": " + c.description;
    // Searched for within stdout, since the harness prints its own text around the message.
    EXPECT_NE(ended.stdout_bytes.find(expected), std::string::npos) << expected << "\n---\n"
                                                                    << ended.stdout_bytes;
  }
}

}  // namespace
}  // namespace support
