// Run options: the command line after defaults and the environment have been applied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "harness/run.hpp"
#include "harness/test.hpp"

namespace harness {

// The environment variables the harness reads: the suite's prefix (RunContext) before each.
struct VariableNames {
  explicit VariableNames(std::string_view prefix)
      : thread_count(std::string(prefix) + "TEST_THREADS"),
        capture_switch(std::string(prefix) + "NOCAPTURE"),
        bootstrap(std::string(prefix) + "BOOTSTRAP"),
        backtrace_switch(std::string(prefix) + "BACKTRACE") {}
  std::string thread_count;
  std::string capture_switch;
  std::string bootstrap;
  std::string backtrace_switch;
};

// Where the help texts of the option table and the closing paragraphs name a variable, this
// stands for the suite's prefix.
inline constexpr std::string_view kPrefixPlaceholder = "{PREFIX}";

enum class ColorChoice { automatic, always, never };
enum class OutputFormat { pretty, terse, json, junit };
enum class RunIgnored { no, also, only };  // default, --include-ignored, --ignored

struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> skip;
  bool exact = false;
  RunIgnored run_ignored = RunIgnored::no;
  bool list = false;
  bool help = false;
  bool test = false;   // --test: run the tests, also when --bench is given
  bool bench = false;  // --bench: run benchmarks instead of tests (this harness registers none)
  std::optional<std::string> logfile;
  bool capture = true;                      // --no-capture / the capture switch turn it off
  std::optional<std::size_t> test_threads;  // --test-threads only; the variable is read later
  ColorChoice color = ColorChoice::automatic;
  OutputFormat format = OutputFormat::pretty;
  bool show_output = false;
  // Experimental, behind -Z unstable-options.
  bool fail_fast = false;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  bool report_time = false;
  bool ensure_time = false;
  bool force_run_in_process = false;
  bool exclude_should_panic = false;

  bool operator==(const Options&) const = default;
};

// A refused command line; printed as "error: " + reason + "\n", status 101.
struct Refusal {
  std::string reason;
};

// `args` excludes the program path. Warnings (the deprecated --logfile) are not part of parsing:
// the caller prints them from the parsed options.
std::variant<Options, Refusal> parse_command_line(std::span<const std::string> args,
                                                  const Environment& env,
                                                  const VariableNames& names);

// The help text for the program path as the process received it; `suite_help` (what the suite
// itself reads) follows the harness's own paragraphs.
std::string help_text(std::string_view program, std::string_view variable_prefix,
                      std::string_view suite_help = {});

// Step 5 of a run: the worker count, or a Refusal naming the thread-count variable.
std::variant<std::size_t, Refusal> resolve_thread_count(const Options& options,
                                                        const Environment& env,
                                                        const VariableNames& names);

struct SelectedTest {
  const TestDescriptor* test;
  bool run;  // false: reported as ignored without running
};

struct Selection {
  std::vector<SelectedTest> tests;  // in registry order
  std::size_t filtered_out = 0;
};

Selection select_tests(std::span<const TestDescriptor> registry, const Options& options);

// One row of the command line's option table; the parser and the help text both read it.
enum class OptionId {
  include_ignored,
  ignored,
  test,
  bench,
  list,
  help,
  logfile,
  no_capture,
  test_threads,
  skip,
  quiet,
  exact,
  color,
  format,
  show_output,
  unstable_flags,  // -Z
  fail_fast,
  shuffle,
  shuffle_seed,
  report_time,
  ensure_time,
  force_run_in_process,
  exclude_should_panic,
};

struct OptionRow {
  OptionId id;
  std::string_view long_name;  // without dashes; empty when the option has only a short form
  char short_name = '\0';
  std::string_view hidden_alias;  // another long name, accepted but not shown in the help
  std::string_view value_name;    // empty: the option is a flag
  std::string_view description;
  bool repeatable = false;
  bool experimental = false;  // accepted only with -Z unstable-options
};

// Every option in the order the help text lists them.
std::span<const OptionRow> option_table();

}  // namespace harness
