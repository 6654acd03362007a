// One test's run on the calling thread, from its run function to its outcome.
#pragma once

#include <chrono>
#include <optional>

#include "failure_report.hpp"
#include "harness/test.hpp"
#include "test_outcome.hpp"

namespace harness {

struct SingleRunSettings {
  bool capture = true;
  std::optional<std::chrono::nanoseconds> time_limit;  // --ensure-time
};

// Never throws for anything the test does: a failure or an exception of any type becomes the
// outcome, judged against the test's expectation.
CompletedTest run_one_test(const TestDescriptor& test, const SingleRunSettings& settings,
                           FailureReporter& reporter);

}  // namespace harness
