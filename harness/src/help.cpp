// The text that -h / --help prints: usage, one row per option, then how a run behaves.
#include <string>

#include "options.hpp"

namespace harness {
namespace {

// Descriptions start in this column; a longer option form puts its description on a line below.
constexpr std::size_t kDescriptionColumn = 28;

// Builds the left column of a row. A row without a short name gets four more blanks, the width of
// "-h, ", so that all long names line up; a short name standing alone is followed by a blank
// instead of a comma.
std::string option_form(const OptionRow& row) {
  std::string form = "    ";
  if (row.short_name != '\0') {
    form += '-';
    form += row.short_name;
    form += row.long_name.empty() ? " " : ", ";
  } else {
    form += "    ";
  }
  if (!row.long_name.empty()) {
    form += "--";
    form += row.long_name;
    form += ' ';
  }
  form += row.value_name;
  // Drops the blank left for a value name when there is none. The indent survives, since the loop
  // stops at the last visible character.
  while (!form.empty() && form.back() == ' ')
    form.pop_back();
  return form;
}

void append_row(std::string& text, const OptionRow& row) {
  std::string line = option_form(row);
  // At least two blanks must part form and description: a form of 26 characters still fits on the
  // line, while one of 27 sends its description to the next.
  if (line.size() + 2 > kDescriptionColumn) {
    line += '\n';
    line.append(kDescriptionColumn, ' ');
  } else {
    line.append(kDescriptionColumn - line.size(), ' ');
  }
  line += row.description;
  if (row.experimental) line += " (experimental: needs -Z unstable-options)";
  text += line;
  text += '\n';
}

// The line feed right after the opening parenthesis is part of the text and leaves an empty line
// below the option rows.
constexpr std::string_view kClosingParagraphs = R"(
A filter selects the tests whose names contain it; given several filters, a test runs when its
name contains any of them. With --exact a filter must equal the whole name. --skip leaves out
tests by the same rule.

Tests run in parallel, each on a thread of its own, on as many worker threads as the process
has processors, or as {PREFIX}TEST_THREADS says. Set --test-threads to 1 to run one test at
a time.

Tests run in alphabetical order of their names, unless --shuffle or --shuffle-seed puts them in
a random order.

What each test writes to its standard output and standard error is captured and shown only
when the test fails (or with --show-output). Give --no-capture, or set {PREFIX}NOCAPTURE to
anything but 0, to let tests print straight to the console.

Markers a test can carry in its registry entry:
    test               an ordinary test: it passes when its run function returns
    benchmark          a benchmark, run with --bench (this harness registers none)
    expected to fail   the test passes only when it fails, optionally with a given text;
                       --exclude-should-panic leaves such tests out
    ignored            the test is listed and reported as ignored but not run, unless
                       --ignored or --include-ignored is given
)";

// The harness's own text names its variables by the placeholder; the suite's text is its own.
void name_variables(std::string& text, std::string_view prefix) {
  // The search resumes behind the inserted prefix, so a prefix that itself contains the
  // placeholder can't make the loop endless. An empty prefix just removes the placeholder.
  for (std::size_t at = text.find(kPrefixPlaceholder); at != std::string::npos;
       at = text.find(kPrefixPlaceholder, at + prefix.size())) {
    text.replace(at, kPrefixPlaceholder.size(), prefix);
  }
}

}  // namespace

std::string help_text(std::string_view program, std::string_view variable_prefix,
                      std::string_view suite_help) {
  std::string text = "Usage: ";
  text += program;
  text += " [OPTIONS] [FILTERS...]\n\nOptions:\n";
  for (const auto& row : option_table())
    append_row(text, row);
  text += kClosingParagraphs;
  // Runs after the rows are added, so placeholders in option descriptions are filled in too, and
  // before the suite's text is added, which must stay as given.
  name_variables(text, variable_prefix);
  // An empty line sets the suite's text apart, and a line feed is added only if the text lacks one
  // at its end.
  if (!suite_help.empty()) {
    text += '\n';
    text += suite_help;
    if (suite_help.back() != '\n') text += '\n';
  }
  return text;
}

}  // namespace harness
