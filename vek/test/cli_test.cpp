// The command line: help, version and the refusal of malformed invocations.
#include <gtest/gtest.h>

#include "vek_test/temp_home.hpp"

namespace vek_test {
namespace {

// Each run gets empty input and must exit 0. The help text is checked by its opening and by the
// commands it has to name, so its other wording can change freely.
TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
  const TempHome home;
  const Result help = run(home.vek({"--help"}), "");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.stdout_bytes.starts_with("Usage: vek COMMAND")) << help.stdout_bytes;
  for (const char* command : {"deliver RECIPIENT SENDER", "hook-check", "hook-idle"}) {
    EXPECT_NE(help.stdout_bytes.find(command), std::string::npos) << command;
  }
  EXPECT_EQ(help.stderr_bytes, "");

  const Result version = run(home.vek({"--version"}), "");
  EXPECT_EQ(version.exit_code, 0);
  // Only the frame is checked, not the number, so a new version does not break the test.
  EXPECT_TRUE(version.stdout_bytes.starts_with("vek ") && version.stdout_bytes.ends_with("\n"))
      << version.stdout_bytes;
}

TEST(CommandLine, MalformedInvocationsPrintUsageAndExit2) {
  const TempHome home;
  // In order: no command, an unknown one, a command spelled as an option, then deliver with one
  // operand too few and one too many.
  const std::vector<std::vector<std::string>> invocations = {
      {}, {"bogus"}, {"--hook-check"}, {"deliver", "agent"}, {"deliver", "a", "b", "c"}};
  for (const auto& args : invocations) {
    const Result result = run(home.vek(args), "");
    // front() on an empty vector is undefined, and the first invocation has no arguments.
    const std::string shown = args.empty() ? "(none)" : args.front();
    EXPECT_EQ(result.exit_code, 2) << shown;
    EXPECT_TRUE(result.stderr_bytes.starts_with("vek: ")) << result.stderr_bytes;
    EXPECT_NE(result.stderr_bytes.find("Usage: vek"), std::string::npos) << result.stderr_bytes;
    EXPECT_EQ(result.stdout_bytes, "") << shown;
  }
}

}  // namespace
}  // namespace vek_test
