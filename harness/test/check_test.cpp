// Checks that take their message as a callable: made only when the check fails, and then the
// same text as the message given outright.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "harness/check.hpp"

namespace {

// Runs `check`, giving back the message of the failure it raised, if any.
template <typename Check>
std::optional<std::string> failure_of(Check check) {
  try {
    check();
  } catch (const harness::Failure& failure) {
    return failure.message();
  }
  return std::nullopt;
}

TEST(LazyMessage, IsMadeOnlyWhenTheCheckFailsAndReadsAsTheEagerOne) {
  int made = 0;
  const std::string output = "  {}\n";
  const auto message = [&] {
    ++made;
    return "hook-check should print nothing, got: " + output;
  };

  EXPECT_EQ(failure_of([&] { harness::check_that(true, message); }), std::nullopt);
  EXPECT_EQ(failure_of([&] { harness::check_eq(1, 1, message); }), std::nullopt);
  EXPECT_EQ(made, 0);

  EXPECT_EQ(failure_of([&] { harness::check_that(false, message); }),
            failure_of([&] { harness::check_that(false, message()); }));
  EXPECT_EQ(failure_of([&] { harness::check_eq(7, 8, message); }),
            failure_of([&] { harness::check_eq(7, 8, message()); }));
  EXPECT_EQ(made, 4);
  EXPECT_EQ(failure_of([&] { harness::check_eq(7, 8, message); }),
            "assertion `left == right` failed: hook-check should print nothing, got:   {}\n\n"
            "  left: 7\n right: 8");
}

}  // namespace
