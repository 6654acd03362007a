/*
 * Two decorators around ReportFormatter. CheckedFormatter hands each event to the inner formatter
 * and then tests the stream, throwing ReportWriteError once a write has failed; TeeFormatter hands
 * each event to its targets in vector order. Neither owns what it wraps, so the wrapped formatters
 * must outlive it.
 */
#include "format/checked_report.hpp"

#include "fd_stream.hpp"

namespace harness {

void check_report_stream(std::ostream& out) {
  // The flush comes first because buffered bytes can fail only when they are really written; the
  // test below would otherwise pass too early.
  out.flush();
  if (!out) throw ReportWriteError(describe_stream_failure(out));
}

// A failed write leaves the stream bad; finding out costs no flush.
void CheckedFormatter::check() {
  if (!out_) throw ReportWriteError(describe_stream_failure(out_));
}

void CheckedFormatter::run_started(std::size_t test_count,
                                   std::optional<std::uint64_t> shuffle_seed) {
  inner_.run_started(test_count, shuffle_seed);
  check();
}

void CheckedFormatter::test_started(const TestDescriptor& test) {
  inner_.test_started(test);
  check();
}

void CheckedFormatter::test_finished(const CompletedTest& result) {
  inner_.test_finished(result);
  check();
}

void CheckedFormatter::test_still_running(const TestDescriptor& test,
                                          std::chrono::seconds threshold) {
  inner_.test_still_running(test, threshold);
  check();
}

void CheckedFormatter::run_finished(const FinishedRun& run) {
  inner_.run_finished(run);
  check_report_stream(out_);
}

void CheckedFormatter::flush() {
  // The inner formatter goes first, so that text it was holding back is in out_ before out_ is
  // flushed and tested.
  inner_.flush();
  check_report_stream(out_);
}

void TeeFormatter::run_started(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
  // An exception from one target leaves the loop, and the targets after it miss the event.
  for (ReportFormatter* target : targets_)
    target->run_started(test_count, shuffle_seed);
}

void TeeFormatter::test_started(const TestDescriptor& test) {
  for (ReportFormatter* target : targets_)
    target->test_started(test);
}

void TeeFormatter::test_finished(const CompletedTest& result) {
  for (ReportFormatter* target : targets_)
    target->test_finished(result);
}

void TeeFormatter::test_still_running(const TestDescriptor& test, std::chrono::seconds threshold) {
  for (ReportFormatter* target : targets_)
    target->test_still_running(test, threshold);
}

void TeeFormatter::run_finished(const FinishedRun& run) {
  for (ReportFormatter* target : targets_)
    target->run_finished(run);
}

void TeeFormatter::flush() {
  for (ReportFormatter* target : targets_)
    target->flush();
}

}  // namespace harness
