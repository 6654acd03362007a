// Which vek a suite runs, and where it says so: --help names it (and the version), and every run
// names it and why on standard error before its first test, so a green run against a vek nobody
// meant shows. HOOK_CHAIN_VEK picks another vek at run time; a name that cannot be run is one
// line and a failed run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/child_process.hpp"

namespace {

using namespace std::chrono_literals;

common::child_process::Result run_suite(
    const char* suite, std::vector<std::string> arguments,
    common::child_process::EnvironmentOverrides environment = {}) {
  return common::child_process::run(
      {suite, std::move(arguments), std::move(environment), {"HOOK_CHAIN_VEK", "HOOK_CHAIN_FAULT"}},
      "", 60s);
}

TEST(HelpProduct, HelpEndsWithTheVersionAndTheVekTheSuiteRuns) {
  const struct {
    const char* suite;
    common::child_process::EnvironmentOverrides environment;
    std::string named;
  } cases[] = {
      {FAULTY_SUITE, {}, std::string(FAULTY_PRODUCT) + "\n    (built in)"},
      {MISSING_PRODUCT_SUITE, {}, std::string(MISSING_PRODUCT) + "\n    (built in)"},
      {MISSING_PRODUCT_SUITE,
       {{"HOOK_CHAIN_VEK", FAULTY_PRODUCT}},
       std::string(FAULTY_PRODUCT) + "\n    (from HOOK_CHAIN_VEK)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    const common::child_process::Result ended = run_suite(c.suite, {"--help"}, c.environment);
    ASSERT_EQ(ended.exit_code, 0) << ended.stderr_bytes;
    EXPECT_EQ(ended.stderr_bytes, "");
    const std::string paragraph = "\nThe vek this suite runs:\n    " + c.named + "\n\n";
    EXPECT_NE(ended.stdout_bytes.find(paragraph), std::string::npos) << ended.stdout_bytes;
    EXPECT_NE(ended.stdout_bytes.find("\nThis is hook_chain " HOOK_CHAIN_VERSION ".\n"),
              std::string::npos);
    // The harness's own text comes first: the paragraphs close the help.
    EXPECT_LT(ended.stdout_bytes.find("Options:"), ended.stdout_bytes.find(paragraph));
    for (const char* variable :
         {"HOOK_CHAIN_VEK", "HOOK_CHAIN_TEST_THREADS", "HOOK_CHAIN_NOCAPTURE",
          "HOOK_CHAIN_BOOTSTRAP", "HOOK_CHAIN_BACKTRACE", "HOOK_CHAIN_KEEP_SANDBOX", "TMPDIR"}) {
      EXPECT_NE(ended.stdout_bytes.find("\n    " + std::string(variable)), std::string::npos)
          << variable;
    }
  }
}

// The suite built against a missing vek passes against the one HOOK_CHAIN_VEK names, relative
// names resolved against the working directory; the built-in one is named as such.
TEST(HookChainVek, ChoosesTheVekAndEveryRunNamesItFirst) {
  const std::string relative =
      std::filesystem::path(FAULTY_PRODUCT).lexically_relative(std::filesystem::current_path());
  const struct {
    const char* suite;
    common::child_process::EnvironmentOverrides environment;
    std::string line;
  } cases[] = {
      {MISSING_PRODUCT_SUITE,
       {{"HOOK_CHAIN_VEK", FAULTY_PRODUCT}},
       std::string("hook_chain runs the vek at ") + FAULTY_PRODUCT + " (from HOOK_CHAIN_VEK)\n"},
      {MISSING_PRODUCT_SUITE,
       {{"HOOK_CHAIN_VEK", relative}},
       "hook_chain runs the vek at " + (std::filesystem::current_path() / relative).string() +
           " (from HOOK_CHAIN_VEK)\n"},
      {FAULTY_SUITE,
       {},
       std::string("hook_chain runs the vek at ") + FAULTY_PRODUCT + " (built in)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const common::child_process::Result ended = run_suite(c.suite, {}, c.environment);
    EXPECT_EQ(ended.exit_code, 0) << ended.stdout_bytes;
    EXPECT_EQ(ended.stderr_bytes, c.line);
    EXPECT_NE(ended.stdout_bytes.find("test result: ok. 7 passed"), std::string::npos)
        << ended.stdout_bytes;
  }
}

TEST(HookChainVek, ANameThatCannotRunIsOneLineAndAFailedRun) {
  const std::string directory = std::filesystem::path(FAULTY_PRODUCT).parent_path().string();
  const struct {
    std::string value;
    std::string line;
  } cases[] = {
      {"/nonexistent/vek",
       "error: HOOK_CHAIN_VEK names /nonexistent/vek, which is not an executable regular file: No "
       "such file or directory\n"},
      {directory, "error: HOOK_CHAIN_VEK names " + directory +
                      ", which is not an executable regular file: not a regular file\n"},
      {SUITE_SOURCE, std::string("error: HOOK_CHAIN_VEK names ") + SUITE_SOURCE +
                         ", which is not an executable regular file: Permission denied\n"},
      {"",
       "error: HOOK_CHAIN_VEK is set but empty: name a vek executable, or unset it to run the "
       "built-in vek (" MISSING_PRODUCT ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const common::child_process::Result ended =
        run_suite(MISSING_PRODUCT_SUITE, {}, {{"HOOK_CHAIN_VEK", c.value}});
    EXPECT_EQ(ended.exit_code, 101);
    EXPECT_EQ(ended.stderr_bytes, c.line);
    EXPECT_EQ(ended.stdout_bytes, "");
  }
}

}  // namespace
