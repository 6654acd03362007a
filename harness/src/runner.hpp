// The run itself: a pool of worker threads, outcomes back to the calling thread, the slow-test
// notice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "format/formatter.hpp"
#include "harness/run.hpp"
#include "options.hpp"
#include "test_outcome.hpp"

namespace harness {

struct RunnerSettings {
  std::size_t threads = 1;
  bool capture = true;
  bool fail_fast = false;  // start no test after the first failure
  std::chrono::milliseconds slow_test_notice = std::chrono::seconds(60);
  std::optional<TimeLimits> time_limits;  // set with --ensure-time
  std::string backtrace_switch;           // named by the note on how to see a backtrace
  std::function<void()> before_summary;   // RunContext::before_summary
};

// Starts the tests of `plan` in its order on `settings.threads` long-lived worker threads, each
// running one test at a time; tests marked not to run are reported as ignored. Only the calling
// thread feeds `formatter`, so report lines never interleave; it takes the outcomes in batches
// and flushes the formatter before each wait. `console_err` takes failure reports
// while capture is off. Exceptions thrown by the formatter propagate after every started test has
// ended.
RunTotals run_plan(const std::vector<SelectedTest>& plan, std::size_t filtered_out,
                   std::optional<std::uint64_t> shuffle_seed, const RunnerSettings& settings,
                   ReportFormatter& formatter, std::ostream& console_err);

}  // namespace harness
