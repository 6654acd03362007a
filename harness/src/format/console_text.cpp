#include "format/console_text.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/visible_text.hpp"

namespace harness {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view colour_code(Colour colour) {
  switch (colour) {
    case Colour::green:
      return "\x1b[32m";
    case Colour::red:
      return "\x1b[31m";
    case Colour::yellow:
      return "\x1b[33m";
  }
  // Reached only by a value outside the enumerators; paint() would then emit the bare word
  // followed by a reset.
  return {};
}

// A titled list of tests: the captured output of those that have any, then all their names,
// sorted.
void write_results_section(std::ostream& out, std::string_view title,
                           const std::vector<const CompletedTest*>& tests, bool to_terminal) {
  std::string heading = "\n";  // built by appends: GCC 12 misreads "x" + string at -O3
  heading += title;
  heading += ":\n";
  out << heading;
  std::string outputs;
  std::vector<std::string_view> names;
  for (const CompletedTest* result : tests) {
    names.push_back(result->test->name);
    if (result->captured_output.empty()) continue;
    outputs += "---- ";
    outputs += result->test->name;
    outputs += " stdout ----\n";
    // On a terminal, what a test printed can neither move the cursor nor restyle, retitle or
    // reorder the reader's terminal.
    outputs += to_terminal
                   ? common::visible_text(result->captured_output, common::LineBreaks::terminal)
                   : result->captured_output;
    outputs += '\n';
  }
  if (!outputs.empty()) out << '\n' << outputs;
  out << heading;
  std::sort(names.begin(), names.end());
  for (std::string_view name : names)
    out << "    " << name << '\n';
}

std::string two_decimals(double seconds) {
  char text[32];
  // 1.5 becomes "1.50". snprintf is bounded by the array, so an oversized value is cut short
  // rather than overrunning it.
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

}  // namespace

std::string paint(std::string_view word, Colour colour, bool colour_on) {
  if (!colour_on) return std::string(word);
  std::string painted(colour_code(colour));
  painted += word;
  painted += kReset;
  return painted;
}

std::string time_suffix(std::chrono::nanoseconds duration) {
  char text[48];
  // Converting to floating-point seconds keeps the fraction: 12,345,678 ns prints as " <0.012s>".
  std::snprintf(text, sizeof text, " <%.3fs>", std::chrono::duration<double>(duration).count());
  return text;
}

std::string count_of(std::size_t count, std::string_view noun) {
  std::string text = std::to_string(count) + " " + std::string(noun);
  // Zero takes the plural too, as in "0 tests". The noun must be one that forms its plural with a
  // plain s.
  if (count != 1) text += 's';
  return text;
}

void write_closing_sections(std::ostream& out, const FinishedRun& run, bool show_output,
                            bool colour_on, bool to_terminal) {
  std::vector<const CompletedTest*> successes;
  std::vector<const CompletedTest*> failures;
  // Any other outcome, such as ignored, joins neither list and shows up only in the totals.
  for (const CompletedTest* result : run.results) {
    if (result->outcome == Outcome::passed) successes.push_back(result);
    if (result->outcome == Outcome::failed) failures.push_back(result);
  }
  if (show_output) write_results_section(out, "successes", successes, to_terminal);
  if (!failures.empty()) write_results_section(out, "failures", failures, to_terminal);

  const RunTotals& totals = run.totals;
  // Interruption is tested first, so a run cut short reads INTERRUPTED whether or not a test had
  // failed.
  out << "\ntest result: "
      << (run.interrupted      ? paint("INTERRUPTED", Colour::red, colour_on)
          : totals.failed == 0 ? paint("ok", Colour::green, colour_on)
                               : paint("FAILED", Colour::red, colour_on))
      << ". " << totals.passed << " passed; " << totals.failed << " failed; " << totals.ignored
      << " ignored; " << totals.measured << " measured; " << totals.filtered_out
      << " filtered out; finished in " << two_decimals(run.elapsed.count()) << "s\n\n";
}

}  // namespace harness
