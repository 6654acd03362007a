// The terse report's line rule: 87 characters a line, closed with the progress count.
#include <gtest/gtest.h>

#include <sstream>

#include "format/terse.hpp"

namespace {

using harness::CompletedTest;
using harness::Outcome;
using harness::TestDescriptor;

// Feeds a TerseFormatter a fixed series of outcomes and compares the whole text it wrote. The
// descriptors are constants at namespace scope, so the pointers stored in the results stay valid.
constexpr TestDescriptor kPassing{.name = "fine"};
constexpr TestDescriptor kFailing{.name = "broken"};
constexpr TestDescriptor kIgnored{.name = "later", .ignored = true};

TEST(TerseFormat, ClosesFullLinesAndLinesBeforeAFailureWithTheProgress) {
  std::ostringstream out;
  harness::TerseFormatter terse(out, {});
  terse.run_started(92, std::nullopt);
  const auto finish = [&](const TestDescriptor& test, Outcome outcome) {
    CompletedTest result;
    result.test = &test;
    result.outcome = outcome;
    terse.test_finished(result);
  };
  // The first 87 dots fill a line, which closes with 87/92; the 88th opens a new one.
  for (int index = 0; index < 88; ++index)
    finish(kPassing, Outcome::passed);
  // This failure closes the open line with 88/92 first. The next finds no open line and prints no
  // count.
  finish(kFailing, Outcome::failed);
  finish(kFailing, Outcome::failed);
  finish(kIgnored, Outcome::ignored);
  finish(kPassing, Outcome::passed);

  EXPECT_EQ(out.str(), "\nrunning 92 tests\n" + std::string(87, '.') + " 87/92\n" +
                           ". 88/92\nbroken --- FAILED\nbroken --- FAILED\ni.");
}

}  // namespace
