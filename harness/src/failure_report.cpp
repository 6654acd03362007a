/*
 * Builds the text block for a failed test and delivers it to one place: the calling thread's
 * capture if that accepts it, otherwise the console error stream. Threads share one
 * FailureReporter, so an atomic flag limits the backtrace hint to one report and a mutex keeps
 * console blocks apart.
 */
#include "failure_report.hpp"

#include <unistd.h>

#include "backtrace.hpp"
#include "capture.hpp"

namespace harness {

std::string format_failure_report(std::string_view test_name, long thread_id,
                                  const RaisedFailure& failure,
                                  std::string_view backtrace_note_switch) {
  std::string report = "\nthread '";
  report += test_name;
  report += "' (";
  report += std::to_string(thread_id);
  report += ") failed ";
  report += failure.origin;
  report += ":\n";
  report += failure.message;
  report += '\n';
  report += failure.backtrace;
  if (!backtrace_note_switch.empty()) {
    report += "note: run with `";
    report += backtrace_note_switch;
    report += "=1` environment variable to display a backtrace\n";
  }
  return report;
}

void FailureReporter::report(std::string_view test_name, const RaisedFailure& failure,
                             std::string_view notes) {
  // The note is for a reader who has no backtrace yet, and once per run is enough.
  const bool with_note = !backtraces_enabled() && !note_written_.exchange(true);
  // Notes and block are joined into one string first, so that a single append or a single locked
  // write carries the whole report.
  std::string report(notes);
  report += format_failure_report(test_name, static_cast<long>(::gettid()), failure,
                                  with_note ? std::string_view(backtrace_switch_) : "");
  if (append_to_current_capture(report)) return;
  const std::scoped_lock lock(console_mutex_);
  console_err_ << report << std::flush;
}

}  // namespace harness
