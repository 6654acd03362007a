// The table of options: names, values and help descriptions, in the order the help lists them.
// The parser and the help text both read it.
#include <array>

#include "options.hpp"

namespace harness {
namespace {

// Starts from an empty row, so a field with no parameter here keeps its default: no short name, no
// alias, not repeatable, not experimental. The helpers below set those on top.
constexpr OptionRow option(OptionId id, std::string_view long_name, std::string_view value_name,
                           std::string_view description) {
  OptionRow row{};
  row.id = id;
  row.long_name = long_name;
  row.value_name = value_name;
  row.description = description;
  return row;
}

// An empty value name is the one thing that tells a flag from an option that takes a value, so a
// row that needs an argument must go through option() with a name such as "PATH".
constexpr OptionRow flag(OptionId id, std::string_view long_name, std::string_view description) {
  return option(id, long_name, "", description);
}

// Takes the row by value and returns the changed copy, so that calls can be nested inside the
// table's constant initialiser: the help row is first built as a flag and then given 'h'.
constexpr OptionRow with_short_name(OptionRow row, char short_name) {
  row.short_name = short_name;
  return row;
}

// Only marks the row; nothing here refuses the option. The mark leaves the rest of the row as
// built, so it can wrap a flag (shuffle) as well as an option with a value (shuffle-seed).
constexpr OptionRow experimental(OptionRow row) {
  row.experimental = true;
  return row;
}

// Built in a function of its own because no helper sets an alias. The dashed spelling is the long
// name, and the undashed one goes into a field of its own.
constexpr OptionRow no_capture_option() {
  OptionRow row = flag(OptionId::no_capture, "no-capture",
                       "don't capture stdout/stderr of each task, allow printing directly");
  row.hidden_alias = "nocapture";
  return row;
}

// The row carries the repeatable mark because each FILTER adds to a list, where a second value of
// another option has no list to go to.
constexpr OptionRow skip_option() {
  OptionRow row =
      option(OptionId::skip, "skip", "FILTER",
             "Skip tests whose names contain FILTER (this flag can be used multiple times)");
  row.repeatable = true;
  return row;
}

// The element type and the row count are deduced from the initialisers, so a new row needs no size
// to be changed, but each entry must be an OptionRow. The row for -Z has an empty long name, which
// means it exists only in its short form. The text {PREFIX} in its description is stored literally
// and must stay spelled like kPrefixPlaceholder.
constexpr std::array kOptionTable = {
    flag(OptionId::include_ignored, "include-ignored", "Run ignored and not ignored tests"),
    flag(OptionId::ignored, "ignored", "Run only ignored tests"),
    flag(OptionId::test, "test", "Run tests and not benchmarks"),
    flag(OptionId::bench, "bench", "Run benchmarks instead of tests"),
    flag(OptionId::list, "list", "List all tests and benchmarks"),
    with_short_name(flag(OptionId::help, "help", "Display this message"), 'h'),
    option(OptionId::logfile, "logfile", "PATH", "Write logs to the specified file (deprecated)"),
    no_capture_option(),
    option(OptionId::test_threads, "test-threads", "n_threads",
           "Number of threads used for running tests in parallel"),
    skip_option(),
    with_short_name(flag(OptionId::quiet, "quiet",
                         "Display one character per test instead of one line. Alias to "
                         "--format=terse"),
                    'q'),
    flag(OptionId::exact, "exact", "Exactly match filters rather than by substring"),
    option(OptionId::color, "color", "auto|always|never",
           "Colour the outcomes: auto = only when output is captured and goes to a terminal, "
           "always, never"),
    option(OptionId::format, "format", "pretty|terse|json|junit",
           "Report format: pretty = one line per test (default), terse = one character per "
           "test, json and junit need -Z unstable-options"),
    flag(OptionId::show_output, "show-output", "Show captured stdout of successful tests"),
    with_short_name(option(OptionId::unstable_flags, "", "FLAG",
                           "Enable experimental flags: unstable-options (accepted only while "
                           "{PREFIX}BOOTSTRAP is set)"),
                    'Z'),
    experimental(
        flag(OptionId::fail_fast, "fail-fast", "Don't start new tests after the first failure")),
    experimental(flag(OptionId::shuffle, "shuffle", "Run tests in random order")),
    experimental(option(OptionId::shuffle_seed, "shuffle-seed", "SEED",
                        "Run tests in random order; seed the random number generator with SEED")),
    experimental(flag(OptionId::report_time, "report-time",
                      "Show the time each test took in its result line")),
    experimental(flag(OptionId::ensure_time, "ensure-time",
                      "Treat a test that exceeds its time limit as failed")),
    experimental(flag(OptionId::force_run_in_process, "force-run-in-process",
                      "Run every test inside the harness's own process")),
    experimental(flag(OptionId::exclude_should_panic, "exclude-should-panic",
                      "Leave out tests that are expected to fail")),
};

}  // namespace

// The table is a compile-time constant and its texts are string literals, so the span and the
// views in its rows stay valid for the whole run and can be used even while other static objects
// are being initialised.
std::span<const OptionRow> option_table() {
  return kOptionTable;
}

}  // namespace harness
