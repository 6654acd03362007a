// The command line: help, version and the refusal of malformed invocations.
#include <gtest/gtest.h>

#include "temp_home.hpp"

namespace vek_test {
namespace {

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
  const TempHome home;
  const Finished help = run(home.vek({"--help"}), "");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: vek COMMAND")) << help.out;
  for (const char* command : {"deliver RECIPIENT SENDER", "hook-check", "hook-idle"}) {
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  }
  EXPECT_EQ(help.err, "");

  const Finished version = run(home.vek({"--version"}), "");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with("vek ") && version.out.ends_with("\n")) << version.out;
}

TEST(CommandLine, MalformedInvocationsPrintUsageAndExit2) {
  const TempHome home;
  const std::vector<std::vector<std::string>> invocations = {
      {}, {"bogus"}, {"--hook-check"}, {"deliver", "agent"}, {"deliver", "a", "b", "c"}};
  for (const auto& args : invocations) {
    const Finished result = run(home.vek(args), "");
    const std::string shown = args.empty() ? "(none)" : args.front();
    EXPECT_EQ(result.exit_code, 2) << shown;
    EXPECT_TRUE(result.err.starts_with("vek: ")) << result.err;
    EXPECT_NE(result.err.find("Usage: vek"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "") << shown;
  }
}

}  // namespace
}  // namespace vek_test
