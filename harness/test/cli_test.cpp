// The command line: what is refused and why, what is accepted and what it means, the worker
// count, and the help text.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <thread>

#include "options.hpp"

namespace harness {

// Readable failure output when two Options differ.
void PrintTo(const Options& options, std::ostream* out) {
  // Each item is quoted, so an empty string shows: a skip list holding one empty filter prints as
  // ["" ], while an empty list prints as []. The case for "--skip=" relies on that difference to
  // be readable when it fails.
  auto list = [out](const std::vector<std::string>& items) {
    *out << '[';
    for (const auto& item : items)
      *out << '"' << item << "\" ";
    *out << ']';
  };
  *out << "{filters=";
  list(options.filters);
  *out << " skip=";
  list(options.skip);
  *out << " exact=" << options.exact << " run_ignored=" << static_cast<int>(options.run_ignored)
       << " list=" << options.list << " help=" << options.help << " test=" << options.test
       << " bench=" << options.bench << " logfile=" << options.logfile.value_or("<none>")
       << " capture=" << options.capture
       << " test_threads=" << (options.test_threads ? std::to_string(*options.test_threads) : "-")
       << " color=" << static_cast<int>(options.color)
       << " format=" << static_cast<int>(options.format) << " show_output=" << options.show_output
       << " fail_fast=" << options.fail_fast << " shuffle=" << options.shuffle
       << " shuffle_seed=" << (options.shuffle_seed ? std::to_string(*options.shuffle_seed) : "-")
       << " report_time=" << options.report_time << " ensure_time=" << options.ensure_time
       << " force_run_in_process=" << options.force_run_in_process
       << " exclude_should_panic=" << options.exclude_should_panic << '}';
}

namespace {

// The suite's own prefix, so the variables read as its users see them.
const VariableNames kNames("HOOK_CHAIN_");
// Stands for a process with none of the harness's variables set. The tests pass the environment in
// as a value, so the real variables of the machine cannot change a result.
const Environment kNoEnvironment;
// Reads kNames while it is being initialized, so it has to stay below kNames in this file. The
// value "1" has no meaning of its own: an accepted case further down sets the same variable to an
// empty string, and that counts as set too.
const Environment kBootstrap{{kNames.bootstrap, "1"}};

// Labels a case in the failure trace. The brackets keep blanks and empty arguments visible:
// {"--test-threads", " 2"} becomes "[--test-threads] [ 2] ", and no arguments at all give an empty
// text.
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args)
    text += "[" + arg + "] ";
  return text;
}

// One command line that must be refused. The reason is compared as a whole, not searched for a
// part, so a change of wording in the parser has to be made here as well.
struct RefusalCase {
  std::vector<std::string> args;
  Environment env;
  std::string reason;
};

// Goes through the kinds of refusal in turn: unknown names, missing values, repeats, values given
// to plain flags, options that exclude each other, bad values, and experimental options that are
// not unlocked.
TEST(CommandLine, RefusesWithTheReason) {
  // Some near-identical rows pin separate rules. "--foo=1" is reported as 'foo', without its
  // value; "-qx" gets past q and is refused for x; "-q" and "--quiet" count as one option given
  // twice. "000" is a valid number that is zero, so it gets the "must not be 0" text, while
  // 18446744073709551616 is 2 to the power 64, one more than 64 bits hold, and gets the "too
  // large" text.
  const std::vector<RefusalCase> cases = {
      {{"--foo"}, kNoEnvironment, "Unrecognized option: 'foo'"},
      {{"--foo=1"}, kNoEnvironment, "Unrecognized option: 'foo'"},
      {{"-x"}, kNoEnvironment, "Unrecognized option: 'x'"},
      {{"-qx"}, kNoEnvironment, "Unrecognized option: 'x'"},
      {{"--nocapture", "--NoCapture"}, kNoEnvironment, "Unrecognized option: 'NoCapture'"},
      {{"--test-threads"}, kNoEnvironment, "Argument to option 'test-threads' missing"},
      {{"--skip"}, kNoEnvironment, "Argument to option 'skip' missing"},
      {{"-Z"}, kBootstrap, "Argument to option 'Z' missing"},
      {{"--exact", "idle", "--exact"}, kNoEnvironment, "Option 'exact' given more than once"},
      {{"-q", "--quiet"}, kNoEnvironment, "Option 'quiet' given more than once"},
      {{"--nocapture", "--no-capture"}, kNoEnvironment, "Option 'no-capture' given more than once"},
      {{"--test-threads=2", "--test-threads", "2"},
       kNoEnvironment,
       "Option 'test-threads' given more than once"},
      {{"--exact=yes"}, kNoEnvironment, "Option 'exact' does not take an argument"},
      {{"--list="}, kNoEnvironment, "Option 'list' does not take an argument"},
      {{"--include-ignored", "--ignored"},
       kNoEnvironment,
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--ignored", "--include-ignored"},
       kNoEnvironment,
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--test-threads", "abc"},
       kNoEnvironment,
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads", "-1"},
       kNoEnvironment,
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads", " 2"},
       kNoEnvironment,
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads="},
       kNoEnvironment,
       "argument for --test-threads must be a number > 0 (error: cannot parse integer from empty "
       "string)"},
      {{"--test-threads", "18446744073709551616"},
       kNoEnvironment,
       "argument for --test-threads must be a number > 0 (error: number too large to fit in "
       "target type)"},
      {{"--test-threads", "0"}, kNoEnvironment, "argument for --test-threads must not be 0"},
      {{"--test-threads", "000"}, kNoEnvironment, "argument for --test-threads must not be 0"},
      {{"--color", "sometimes"},
       kNoEnvironment,
       "argument for --color must be auto, always, or never (was sometimes)"},
      {{"--format", "xml"},
       kNoEnvironment,
       "argument for --format must be pretty, terse, json or junit (was xml)"},
      {{"--format=JSON"},
       kNoEnvironment,
       "argument for --format must be pretty, terse, json or junit (was JSON)"},
      // Experimental options need -Z unstable-options, and -Z needs the bootstrap variable.
      {{"--fail-fast"},
       kBootstrap,
       "the option `--fail-fast` is only accepted with -Z unstable-options"},
      {{"--shuffle-seed", "7"},
       kNoEnvironment,
       "the option `--shuffle-seed` is only accepted with -Z unstable-options"},
      {{"--exclude-should-panic"},
       kNoEnvironment,
       "the option `--exclude-should-panic` is only accepted with -Z unstable-options"},
      {{"--format", "json"},
       kBootstrap,
       "the format `json` is only accepted with -Z unstable-options"},
      {{"--format=junit"},
       kNoEnvironment,
       "the format `junit` is only accepted with -Z unstable-options"},
      {{"-Z", "unstable-options"},
       kNoEnvironment,
       "the option `-Z` is only accepted when HOOK_CHAIN_BOOTSTRAP is set"},
      {{"--fail-fast", "-Z", "unstable-options"},
       {{"OTHER_VARIABLE", "1"}},
       "the option `-Z` is only accepted when HOOK_CHAIN_BOOTSTRAP is set"},
      {{"-Z", "xyz"}, kBootstrap, "unknown -Z value: xyz (only unstable-options is accepted)"},
      {{"-Zunstable-option"},
       kBootstrap,
       "unknown -Z value: unstable-option (only unstable-options is accepted)"},
      {{"-Z", "unstable-options", "--shuffle-seed", "-3"},
       kBootstrap,
       "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
      {{"-Z", "unstable-options", "--shuffle-seed", "18446744073709551616"},
       kBootstrap,
       "argument for --shuffle-seed must be a number (error: number too large to fit in target "
       "type)"},
  };
  for (const auto& [args, env, reason] : cases) {
    SCOPED_TRACE(joined(args));
    const auto parsed = parse_command_line(args, env, kNames);
    // An assertion rather than an expectation, because std::get on the next line throws when the
    // variant holds Options. The first line wrongly accepted therefore ends the whole test, and
    // the cases after it are not tried.
    ASSERT_TRUE(std::holds_alternative<Refusal>(parsed));
    EXPECT_EQ(std::get<Refusal>(parsed).reason, reason);
  }
}

// One command line that must be accepted, with the environment it is read in.
struct AcceptedCase {
  std::vector<std::string> args;
  Environment env;
  // A plain function pointer, so only lambdas that capture nothing fit here. An empty body says
  // that the arguments must leave the defaults as they are.
  void (*expect)(Options&);  // turns the defaults into the expected options
};

TEST(CommandLine, AcceptsAndAppliesDefaultsAndEnvironment) {
  const std::vector<AcceptedCase> cases = {
      {{}, kNoEnvironment, [](Options&) {}},
      // Filters: any plain argument, and everything after "--".
      {{"idle", "--exact", "cache"},
       kNoEnvironment,
       [](Options& o) {
         // An option standing between two plain arguments does not end the list of filters, and
         // their order is kept.
         o.filters = {"idle", "cache"};
         o.exact = true;
       }},
      {{"-", "--", "--list", "-q", "--"},
       kNoEnvironment,
       [](Options& o) {
         // A lone "-" is a filter, not an option. The first "--" ends the options and is dropped;
         // the second comes after that point, so it is kept as a filter like "--list" and "-q"
         // before it.
         o.filters = {"-", "--list", "-q", "--"};
       }},
      // Values after a blank or after "=", taken even when they look like options.
      {{"--test-threads=1"}, kNoEnvironment, [](Options& o) { o.test_threads = 1; }},
      {{"--test-threads", "+12"}, kNoEnvironment, [](Options& o) { o.test_threads = 12; }},
      {{"--skip", "hook_", "--skip=cache", "--skip", "--list"},
       kNoEnvironment,
       [](Options& o) {
         // The last "--skip" takes "--list" as its value, so the expected options leave list off.
         // Both ways of writing the value add to the same list, in the order given.
         o.skip = {"hook_", "cache", "--list"};
       }},
      {{"--skip="}, kNoEnvironment, [](Options& o) { o.skip = {""}; }},
      {{"--logfile", "run.log=x"}, kNoEnvironment, [](Options& o) { o.logfile = "run.log=x"; }},
      {{"--include-ignored"}, kNoEnvironment, [](Options& o) { o.run_ignored = RunIgnored::also; }},
      {{"--ignored"}, kNoEnvironment, [](Options& o) { o.run_ignored = RunIgnored::only; }},
      {{"--list", "--test", "--bench", "--show-output"},
       kNoEnvironment,
       [](Options& o) {
         // Parsing records --test and --bench side by side and sees no conflict, unlike --ignored
         // with --include-ignored, which is refused.
         o.list = true;
         o.test = true;
         o.bench = true;
         o.show_output = true;
       }},
      // -q means terse unless --format says otherwise, wherever --format stands.
      {{"-q"}, kNoEnvironment, [](Options& o) { o.format = OutputFormat::terse; }},
      {{"--quiet"}, kNoEnvironment, [](Options& o) { o.format = OutputFormat::terse; }},
      {{"--format", "pretty", "-q"}, kNoEnvironment, [](Options&) {}},
      {{"-q", "--format=pretty"}, kNoEnvironment, [](Options&) {}},
      {{"--format", "terse"}, kNoEnvironment, [](Options& o) { o.format = OutputFormat::terse; }},
      {{"--color", "always"}, kNoEnvironment, [](Options& o) { o.color = ColorChoice::always; }},
      {{"--color=never"}, kNoEnvironment, [](Options& o) { o.color = ColorChoice::never; }},
      {{"--color", "auto"}, kNoEnvironment, [](Options&) {}},
      // Capture: off by option, or by the capture switch unless it is "0".
      {{"--no-capture"}, kNoEnvironment, [](Options& o) { o.capture = false; }},
      {{"--nocapture"}, kNoEnvironment, [](Options& o) { o.capture = false; }},
      {{}, {{kNames.capture_switch, "1"}}, [](Options& o) { o.capture = false; }},
      {{}, {{kNames.capture_switch, ""}}, [](Options& o) { o.capture = false; }},
      {{}, {{kNames.capture_switch, "0"}}, [](Options&) {}},
      // Help wins over whatever else stands on the line, even values that would be refused.
      {{"-h"}, kNoEnvironment, [](Options& o) { o.help = true; }},
      {{"idle", "--help", "--test-threads", "0", "--fail-fast"},
       kNoEnvironment,
       [](Options& o) { o.help = true; }},
      {{"-qh"}, kNoEnvironment, [](Options& o) { o.help = true; }},
      // Experimental options behind -Z unstable-options, which may come after them.
      {{"--fail-fast", "--shuffle", "--report-time", "--ensure-time", "--force-run-in-process",
        "--exclude-should-panic", "--format", "json", "-Z", "unstable-options"},
       kBootstrap,
       [](Options& o) {
         // Here -Z stands last, after the options it unlocks, so whether they are allowed can only
         // be settled once the whole line has been read.
         o.fail_fast = true;
         o.shuffle = true;
         o.report_time = true;
         o.ensure_time = true;
         o.force_run_in_process = true;
         o.exclude_should_panic = true;
         o.format = OutputFormat::json;
       }},
      {{"-Zunstable-options", "--shuffle-seed=18446744073709551615", "--format=junit", "-q"},
       {{kNames.bootstrap, ""}},
       [](Options& o) {
         // The line gives only --shuffle-seed, not --shuffle: a seed alone is enough to turn
         // shuffling on.
         o.shuffle = true;
         // The largest value 64 bits hold, 2 to the power 64 minus 1. The refusal cases try the
         // next number up, so the two together pin the exact limit.
         o.shuffle_seed = 18446744073709551615ULL;
         o.format = OutputFormat::junit;
       }},
  };
  for (const auto& [args, env, expect] : cases) {
    SCOPED_TRACE(joined(args));
    const auto parsed = parse_command_line(args, env, kNames);
    // A refusal is reported with its reason and the loop goes on, so one broken case does not hide
    // the results of the rest.
    if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
      ADD_FAILURE() << "refused: " << refusal->reason;
      continue;
    }
    // Starts from fresh defaults in every round, and a case changes only what its arguments should
    // change. An option that sets some other compared field by mistake then shows up as a
    // difference.
    Options expected;
    expect(expected);
    // On a mismatch GoogleTest prints both sides through PrintTo, which it finds by the namespace
    // of Options. That is why PrintTo stands in harness itself and not in the unnamed namespace.
    EXPECT_EQ(std::get<Options>(parsed), expected);
  }
}

// --- the worker count ---

// The fault: each option was checked against every earlier one, so 60,000 --skip options cost
// seconds (the time is measured by bench/harness); here, that every one of them is kept in order
// and a repeat of a single-use option among them is still refused.
TEST(CommandLine, ManySkipOptionsAreAllKeptAndARepeatAmongThemIsRefused) {
  // Builds --skip=s0 up to --skip=s59999, all different, so a lost or reordered value can be told
  // from its neighbours.
  std::vector<std::string> args;
  for (int index = 0; index < 60'000; ++index)
    args.push_back("--skip=s" + std::to_string(index));
  const auto parsed = parse_command_line(args, kNoEnvironment, kNames);
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const Options& options = std::get<Options>(parsed);
  // Stops the test on a wrong size, since front() and back() below must not be called on an empty
  // vector.
  ASSERT_EQ(options.skip.size(), 60'000U);
  EXPECT_EQ(options.skip.front(), "s0");
  EXPECT_EQ(options.skip.back(), "s59999");

  // Puts the two --exact options at opposite ends, with all 60,000 --skip options between them, so
  // the repeat is found only if the first one is remembered across the whole line.
  args.insert(args.begin(), "--exact");
  args.push_back("--exact");
  const auto refused = parse_command_line(args, kNoEnvironment, kNames);
  ASSERT_TRUE(std::holds_alternative<Refusal>(refused));
  EXPECT_EQ(std::get<Refusal>(refused).reason, "Option 'exact' given more than once");
}

TEST(ThreadCount, OptionBeatsTheVariable) {
  Options options;
  options.test_threads = 3;
  // The variable holds text that would be refused if it were read, as the next test shows for
  // "abc". Getting 3 back thus proves that the option is used and the bad variable is not even
  // complained about.
  const auto count = resolve_thread_count(options, {{kNames.thread_count, "not a number"}}, kNames);
  ASSERT_TRUE(std::holds_alternative<std::size_t>(count));
  EXPECT_EQ(std::get<std::size_t>(count), 3u);
}

TEST(ThreadCount, VariableMustHoldAPositiveInteger) {
  const auto accepted = resolve_thread_count(Options{}, {{kNames.thread_count, "5"}}, kNames);
  ASSERT_TRUE(std::holds_alternative<std::size_t>(accepted));
  EXPECT_EQ(std::get<std::size_t>(accepted), 5u);

  // The elements are copied into std::string because the expected text below is joined with +,
  // which two string literals do not allow. An empty value is refused and not taken as unset, and
  // the last value is too large for 64 bits.
  for (const std::string value : {"abc", "0", "", "-2", "1.5", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    const auto refused = resolve_thread_count(Options{}, {{kNames.thread_count, value}}, kNames);
    ASSERT_TRUE(std::holds_alternative<Refusal>(refused));
    // One text serves every cause and quotes the value as it was given, whereas the --test-threads
    // option adds the exact parse error.
    EXPECT_EQ(std::get<Refusal>(refused).reason,
              "HOOK_CHAIN_TEST_THREADS is `" + value + "`, should be a positive integer.");
  }
}

TEST(ThreadCount, WithoutOptionOrVariableUsesTheAvailableProcessors) {
  const auto count = resolve_thread_count(Options{}, kNoEnvironment, kNames);
  ASSERT_TRUE(std::holds_alternative<std::size_t>(count));
  EXPECT_GE(std::get<std::size_t>(count), 1u);
  // Only an upper bound, as the process may be allowed fewer processors than the machine has.
  // hardware_concurrency() may return 0 when the number is unknown; the maximum with 1 keeps the
  // two bounds from contradicting each other.
  EXPECT_LE(std::get<std::size_t>(count),
            std::max<std::size_t>(1, std::thread::hardware_concurrency()));
}

// --- the help text ---

// The row that shows `form`, with the line after it (a long form puts its description there).
std::string row_of(const std::string& help, const std::string& form) {
  // The form must be followed by a blank or a line end, so "--test" does not stop at
  // "--test-threads" and "--shuffle" does not stop at "--shuffle-seed".
  const auto at = help.find(form + " ");
  const auto at_end = help.find(form + "\n");
  const auto start = std::min(at, at_end);
  // npos is the largest value of its type, so the minimum picks whichever search succeeded, or the
  // earlier if both did. It is npos only when neither did, and the empty row returned then makes a
  // search for a description fail.
  if (start == std::string::npos) return {};
  const auto first_end = help.find('\n', start);
  const auto second_end = help.find('\n', first_end + 1);
  // If no second line end follows, second_end is npos and the count is cut off at the end of the
  // text, so the last row is still returned whole.
  return help.substr(start, second_end - start);
}

TEST(HelpText, OpensWithUsageForTheProgramPath) {
  EXPECT_TRUE(
      help_text("/opt/suite/hook_chain", "HOOK_CHAIN_")
          .starts_with("Usage: /opt/suite/hook_chain [OPTIONS] [FILTERS...]\n\nOptions:\n"));
}

TEST(HelpText, ListsEveryOptionWithItsDescription) {
  const std::string help = help_text("hook_chain", "HOOK_CHAIN_");
  // Each pair holds the form as the table prints it, with the placeholder for its value, and a
  // piece of text expected in its row.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"--include-ignored", "Run ignored and not ignored tests"},
      {"--ignored", "Run only ignored tests"},
      {"--test", "Run tests and not benchmarks"},
      {"--bench", "Run benchmarks instead of tests"},
      {"--list", "List all tests and benchmarks"},
      {"-h, --help", "Display this message"},
      {"--logfile PATH", "Write logs to the specified file (deprecated)"},
      {"--no-capture", "don't capture stdout/stderr of each task, allow printing directly"},
      {"--test-threads n_threads", "Number of threads used for running tests in parallel"},
      {"--skip FILTER",
       "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
      {"-q, --quiet",
       "Display one character per test instead of one line. Alias to --format=terse"},
      {"--exact", "Exactly match filters rather than by substring"},
      {"--color auto|always|never", "never"},
      {"--format pretty|terse|json|junit", "junit"},
      {"--show-output", "Show captured stdout of successful tests"},
      {"-Z FLAG", "unstable-options"},
      {"--fail-fast", "Don't start new tests after the first failure"},
      {"--shuffle", "Run tests in random order"},
      {"--shuffle-seed SEED",
       "Run tests in random order; seed the random number generator with SEED"},
      {"--report-time", "-Z unstable-options"},
      {"--ensure-time", "-Z unstable-options"},
      {"--force-run-in-process", "-Z unstable-options"},
      {"--exclude-should-panic", "-Z unstable-options"},
  };
  for (const auto& [form, description] : rows) {
    SCOPED_TRACE(form);
    EXPECT_NE(row_of(help, form).find(description), std::string::npos) << help;
  }
  // The table above checks this row for its description only; this adds that the row also says
  // what unlocks the option.
  EXPECT_NE(row_of(help, "--fail-fast").find("-Z unstable-options"), std::string::npos);
  // The parser accepts --nocapture as another spelling of --no-capture, but the help shows only
  // the latter.
  EXPECT_EQ(help.find("--nocapture"), std::string::npos);
  // The table's order: --include-ignored first, --show-output last of the stable options.
  EXPECT_LT(help.find("--include-ignored"), help.find("--ignored "));
  EXPECT_LT(help.find("--exact"), help.find("--color"));
  EXPECT_LT(help.find("--format"), help.find("--show-output"));
}

TEST(HelpText, ExplainsFiltersParallelismOrderCaptureAndMarkers) {
  const std::string help = help_text("hook_chain", "HOOK_CHAIN_");
  for (const char* phrase : {"any of them", "--test-threads to 1", "alphabetical order",
                             "--no-capture", "benchmark", "expected to fail", "ignored"}) {
    SCOPED_TRACE(phrase);
    // The search starts at the first mention of --exclude-should-panic, so the phrases must come
    // after it, in the explanations. Without that start, "--no-capture" would be found in its own
    // table row. If the option is not mentioned at all, the start is npos and every phrase fails.
    EXPECT_NE(help.find(phrase, help.find("--exclude-should-panic")), std::string::npos);
  }
}

// The harness names no variable of its own: every one it mentions carries the prefix it is given.
TEST(HelpText, NamesTheVariablesWithTheGivenPrefix) {
  // Uses a prefix other than the suite's own, so a variable name written out in full inside the
  // help text would be noticed.
  const std::string help = help_text("suite", "OTHER_");
  for (const char* variable :
       {"OTHER_TEST_THREADS says", "OTHER_NOCAPTURE to", "OTHER_BOOTSTRAP is set"}) {
    SCOPED_TRACE(variable);
    EXPECT_NE(help.find(variable), std::string::npos) << help;
  }
  // Any placeholder left in the output means that a place in the text was not filled in with the
  // prefix.
  EXPECT_EQ(help.find("{PREFIX}"), std::string::npos) << help;
  EXPECT_EQ(help.find("HOOK_CHAIN"), std::string::npos) << help;
}

}  // namespace
}  // namespace harness
