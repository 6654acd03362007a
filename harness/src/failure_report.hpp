// The report of a failed test step: the block that a failed test's captured output holds.
#pragma once

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace harness {

struct RaisedFailure {
  std::string origin;  // "at tests/x.cpp:12:5" or "with exception std::runtime_error"
  std::string message;
  std::string backtrace;  // empty unless backtraces were on where it was raised
};

// "\nthread 'NAME' (TID) failed ORIGIN:\nMESSAGE\n", then the backtrace or, when a switch is
// named, the note on how to turn backtraces on with it.
std::string format_failure_report(std::string_view test_name, long thread_id,
                                  const RaisedFailure& failure,
                                  std::string_view backtrace_note_switch = {});

// Shared by a run's worker threads. Writes each report, after the failed test's notes, into the
// calling thread's capture buffer, or, with capture off, onto the console's error stream, one
// whole block at a time.
class FailureReporter {
 public:
  FailureReporter(std::ostream& console_err, std::string backtrace_switch)
      : console_err_(console_err), backtrace_switch_(std::move(backtrace_switch)) {}
  void report(std::string_view test_name, const RaisedFailure& failure,
              std::string_view notes = {});

 private:
  std::ostream& console_err_;
  const std::string backtrace_switch_;
  std::mutex console_mutex_;
  std::atomic<bool> note_written_{false};
};

}  // namespace harness
