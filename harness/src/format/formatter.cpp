/*
 * Chooses the code that serves an OutputFormat: make_formatter() builds the formatter for a run,
 * and write_listing() prints the selected tests, as JSON or as plain lines.
 */
#include "format/formatter.hpp"

#include "format/console_text.hpp"
#include "format/json.hpp"
#include "format/junit.hpp"
#include "format/pretty.hpp"
#include "format/terse.hpp"

namespace harness {

std::unique_ptr<ReportFormatter> make_formatter(OutputFormat format, std::ostream& out,
                                                const FormatSettings& settings) {
  switch (format) {
    case OutputFormat::pretty:
      return std::make_unique<PrettyFormatter>(out, settings);
    case OutputFormat::terse:
      return std::make_unique<TerseFormatter>(out, settings);
    case OutputFormat::json:
      return std::make_unique<JsonFormatter>(out, settings);
    case OutputFormat::junit:
      // Takes no settings, so colour, report_time and the rest do not reach this format.
      return std::make_unique<JunitFormatter>(out);
  }
  // A value without a case above falls back to the pretty format, so the result is never null.
  return std::make_unique<PrettyFormatter>(out, settings);
}

// JUnit has no listing form of its own; it lists as the console formats do.
void write_listing(OutputFormat format, std::ostream& out, const Selection& selection) {
  if (format == OutputFormat::json) {
    write_json_listing(out, selection);
    return;
  }
  for (const SelectedTest& entry : selection.tests)
    out << entry.test->name << ": test\n";
  // The blank line parts names from the count; an empty selection prints just "0 tests, 0
  // benchmarks".
  if (!selection.tests.empty()) out << '\n';
  out << count_of(selection.tests.size(), "test") << ", " << count_of(0, "benchmark") << '\n';
}

}  // namespace harness
