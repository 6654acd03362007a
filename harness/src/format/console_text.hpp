// Pieces that the pretty and terse reports share: colours, the closing sections, the summary.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "test_outcome.hpp"

namespace harness {

enum class Colour { green, red, yellow };

// `word` wrapped in ANSI colour codes, or as it is while colour is off.
std::string paint(std::string_view word, Colour colour, bool colour_on);

// " <0.012s>", appended to a result line with --report-time.
std::string time_suffix(std::chrono::nanoseconds duration);

// "1 test", "7 tests".
std::string count_of(std::size_t count, std::string_view noun);

// The optional successes section, the failures section when a test failed, and the summary.
// With `to_terminal`, captured output is shown as common/visible_text.hpp shows a terminal's
// text (LineBreaks::terminal).
void write_closing_sections(std::ostream& out, const FinishedRun& run, bool show_output,
                            bool colour_on, bool to_terminal);

}  // namespace harness
