// What the runner learns of one test and of a whole run; the formatters' input.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "harness/test.hpp"

namespace harness {

enum class Outcome { passed, failed, ignored };

struct CompletedTest {
  const TestDescriptor* test = nullptr;
  Outcome outcome = Outcome::passed;
  // Why a failed test failed, in one text (a check's message, an exception's text, or a note on
  // an expectation that was not met); empty for tests that passed or were ignored.
  std::string failure_message;
  bool time_limit_exceeded = false;  // failed only because it ran over its time limit
  std::string captured_output;
  std::chrono::nanoseconds duration{0};
};

struct RunTotals {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t measured = 0;
  std::size_t filtered_out = 0;
};

struct FinishedRun {
  RunTotals totals;
  std::chrono::duration<double> elapsed{0};
  std::vector<const CompletedTest*> results;  // every reported test, in the order reported
  bool interrupted = false;  // the run was cut short: `results` holds the tests that finished
  // When interrupted: the selected tests meant to run that did not finish (running, or not
  // started yet), in plan order. A report that lists tests names them too, so a run cut short
  // never reads as a short run that passed.
  std::vector<const TestDescriptor*> unfinished;
};

}  // namespace harness
