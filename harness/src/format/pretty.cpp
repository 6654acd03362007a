/*
 * Writes a "test NAME ... outcome" line per test, besides the start line and the slow-test notice.
 * With one worker the name goes out when the test starts and the outcome when it ends; with
 * several, both are written at the end, so that lines of concurrent tests don't mix. Comparing the
 * started and finished counts shows whether a name still waits for its outcome.
 */
#include "format/pretty.hpp"

#include "format/console_text.hpp"

namespace harness {
namespace {

// Only the outcome word itself is painted; the time limit remark and an ignored test's note, as in
// "ignored, NOTE", follow in plain text.
std::string outcome_words(const CompletedTest& result, bool colour_on) {
  switch (result.outcome) {
    case Outcome::passed:
      return paint("ok", Colour::green, colour_on);
    case Outcome::failed:
      return paint("FAILED", Colour::red, colour_on) +
             (result.time_limit_exceeded ? " (time limit exceeded)" : "");
    case Outcome::ignored: {
      std::string words = paint("ignored", Colour::yellow, colour_on);
      if (result.test->ignore_note) {
        words += ", ";
        words += *result.test->ignore_note;
      }
      return words;
    }
  }
  return {};
}

}  // namespace

void write_run_started(std::ostream& out, std::size_t test_count,
                       std::optional<std::uint64_t> shuffle_seed) {
  out << "\nrunning " << count_of(test_count, "test");
  if (shuffle_seed) out << ", shuffle seed: " << *shuffle_seed;
  out << '\n';
}

void write_still_running(std::ostream& out, const TestDescriptor& test,
                         std::chrono::seconds threshold) {
  out << "test " << test.name << " has been running for over " << threshold.count() << " seconds\n";
}

void PrettyFormatter::run_started(std::size_t test_count,
                                  std::optional<std::uint64_t> shuffle_seed) {
  write_run_started(out_, test_count, shuffle_seed);
}

// With one worker the reader sees which test is running before it ends.
void PrettyFormatter::test_started(const TestDescriptor& test) {
  ++started_;
  if (!settings_.multithreaded) out_ << "test " << test.name << " ... ";
}

void PrettyFormatter::test_finished(const CompletedTest& result) {
  ++finished_;
  if (settings_.multithreaded) out_ << "test " << result.test->name << " ... ";
  out_ << outcome_words(result, settings_.colour);
  // Ignored tests are not run, so there is no time to show for them.
  if (settings_.report_time && result.outcome != Outcome::ignored) {
    out_ << time_suffix(result.duration);
  }
  out_ << '\n';
}

void PrettyFormatter::test_still_running(const TestDescriptor& test,
                                         std::chrono::seconds threshold) {
  write_still_running(out_, test, threshold);
}

// Three tests started and two finished means that "test NAME ... " is still open; "interrupted"
// completes that line before the closing sections begin.
void PrettyFormatter::run_finished(const FinishedRun& run) {
  // With one worker, the running test's name waits for its outcome, which will not come.
  if (run.interrupted && !settings_.multithreaded && started_ > finished_) out_ << "interrupted\n";
  write_closing_sections(out_, run, settings_.show_output, settings_.colour, settings_.terminal);
}

}  // namespace harness
