/*
 * Shows progress as one mark per passed or ignored test and a full line per failure. The finished
 * count covers every outcome, while the column counts only the marks on the open line, so the two
 * drift apart after a failure.
 */
#include "format/terse.hpp"

#include "format/console_text.hpp"
#include "format/pretty.hpp"

namespace harness {

void TerseFormatter::run_started(std::size_t test_count,
                                 std::optional<std::uint64_t> shuffle_seed) {
  test_count_ = test_count;
  write_run_started(out_, test_count, shuffle_seed);
}

// With 200 tests, ten marks and then a failure close the line as " 10/200"; the next full line
// holds 87 marks and closes as " 98/200".
void TerseFormatter::close_line() {
  out_ << ' ' << finished_ << '/' << test_count_ << '\n';
  column_ = 0;
}

void TerseFormatter::test_finished(const CompletedTest& result) {
  if (result.outcome == Outcome::failed) {
    // The progress count closes the line of tests reported before this one.
    if (column_ > 0) close_line();
    ++finished_;
    out_ << result.test->name << " --- " << paint("FAILED", Colour::red, settings_.colour) << '\n';
    return;
  }
  out_ << (result.outcome == Outcome::passed ? paint(".", Colour::green, settings_.colour)
                                             : paint("i", Colour::yellow, settings_.colour));
  // Raised before the line may close, so the count includes the mark just written.
  ++finished_;
  if (++column_ == kCharactersPerLine) close_line();
}

void TerseFormatter::test_still_running(const TestDescriptor& test,
                                        std::chrono::seconds threshold) {
  write_still_running(out_, test, threshold);
}

void TerseFormatter::run_finished(const FinishedRun& run) {
  write_closing_sections(out_, run, settings_.show_output, settings_.colour, settings_.terminal);
}

}  // namespace harness
