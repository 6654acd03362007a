// --help names the vek a suite runs: a green run says nothing of it, so this is where a user
// finds out whether the suite was built against the vek they meant.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/child_process.hpp"

namespace {

using namespace std::chrono_literals;

struct Case {
  const char* suite;
  const char* product;
};

TEST(HelpProduct, HelpEndsWithTheProductPathTheSuiteRuns) {
  const Case cases[] = {
      {FAULTY_SUITE, FAULTY_PRODUCT},
      {MISSING_PRODUCT_SUITE, MISSING_PRODUCT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    const child_process::Result ended = child_process::run({c.suite, {"--help"}, {}, {}}, "", 30s);
    ASSERT_EQ(ended.exit_code, 0) << ended.stderr_bytes;
    const std::string paragraph =
        std::string("\nThe vek this suite runs:\n    ") + c.product + "\n\n";
    EXPECT_NE(ended.stdout_bytes.find(paragraph), std::string::npos) << ended.stdout_bytes;
    // The harness's own text comes first: the paragraph closes the help.
    EXPECT_LT(ended.stdout_bytes.find("Options:"), ended.stdout_bytes.find(paragraph));
  }
}

}  // namespace
