// How a run behaves: exit statuses, expectations, the slow-test notice and the run options.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <source_location>
#include <sstream>
#include <thread>

#include "common/file_io.hpp"
#include "common/testing/scratch_directory.hpp"
#include "harness/check.hpp"
#include "harness/failure_translation.hpp"
#include "run_in_memory.hpp"

// Declared outside the unnamed namespace because its definition is in another source file. Inside
// it, the name would get internal linkage and the registry entry that takes its address would not
// link.
void fails_in_a_dot_prefixed_file();  // dot_prefixed_failure.cpp

namespace {

using harness::Expectation;
using harness::TestDescriptor;
using harness::testing::experimental_context;
using harness::testing::normalise;
using harness::testing::run_in_memory;
using namespace std::chrono_literals;

void passes() {}
void fails() {
  harness::check_that(false, "the spool still holds 1 pending row");
}
// Named in the backtrace test; kept a frame of its own, so the failure is raised from inside it.
[[gnu::noinline]] void fails_in_a_function_the_backtrace_names() {
  harness::check_that(false, "failed where the backtrace shows");
  // The empty asm statement keeps the call above from being the function's last action. As a tail
  // call it could replace this frame, and the function's name would then be missing from the
  // backtrace.
  asm volatile("");
}
// Writes to std::cout rather than to a stream of the run's context, so the text can appear in the
// report only by way of capture.
void prints_then_passes() {
  std::cout << "said hello\n";
}
// 300 ms lies far above the 20 ms notice threshold and the 5 ms time limit used below, and far
// below the 30 s limit that must not be exceeded.
void sleeps_a_while() {
  std::this_thread::sleep_for(300ms);
}

constexpr TestDescriptor kPassing[] = {{.name = "one", .run = passes},
                                       {.name = "two", .run = passes}};
// The failing test stands in the middle, so a run that stops early can be told from a full one:
// one passes, two fails, and zed shows whether anything started afterwards. The names are in
// alphabetical order too, so registry order and name order agree.
constexpr TestDescriptor kOneFailing[] = {
    {.name = "one", .run = passes}, {.name = "two", .run = fails}, {.name = "zed", .run = passes}};

TEST(ExitStatus, FollowsTheOutcomeOrTheRefusal) {
  struct Case {
    const char* what;
    std::span<const TestDescriptor> registry;
    std::vector<std::string> arguments;
    harness::Environment env;
    int status;
    std::string err;
  };
  // The rows for an unmatched filter, help and list use the registry with a failing test on
  // purpose: had any of them run it, the status would be 101 instead of 0.
  const Case cases[] = {
      {"all pass", kPassing, {}, {}, 0, ""},
      {"one fails", kOneFailing, {}, {}, 101, ""},
      {"nothing selected", kOneFailing, {"absent"}, {}, 0, ""},
      {"help", kOneFailing, {"--help"}, {}, 0, ""},
      {"list", kOneFailing, {"--list"}, {}, 0, ""},
      {"refused",
       kPassing,
       {"--test-threads", "0"},
       {},
       101,
       "error: argument for --test-threads must not be 0\n"},
      {"bad format",
       kPassing,
       {"--format", "xml"},
       {},
       101,
       "error: argument for --format must be pretty, terse, json or junit (was xml)\n"},
      {"thread variable", kPassing, {}, {{"HOOK_CHAIN_TEST_THREADS", "many"}}, 101, ""},
  };
  for (const Case& run_case : cases) {
    harness::RunContext context;
    context.env = run_case.env;
    const auto run = run_in_memory(run_case.registry, run_case.arguments, context);
    EXPECT_EQ(run.status, run_case.status) << run_case.what;
    // Error text is compared when a row gives some, or when the run should succeed, in which case
    // it must be empty. A row with status 101 and no text leaves it open: the thread variable row
    // does print a refusal, which the next test looks at.
    if (!run_case.err.empty() || run_case.status == 0) {
      EXPECT_EQ(run.err, run_case.err) << run_case.what;
    }
  }
}

TEST(ExitStatus, ThreadVariableRefusalNamesTheVariableAndRunsNothing) {
  harness::RunContext context;
  context.env.emplace("HOOK_CHAIN_TEST_THREADS", "many");
  const auto run = run_in_memory(kPassing, {}, context);
  // An empty report shows that the refusal came before even the "running 2 tests" heading was
  // written.
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("HOOK_CHAIN_TEST_THREADS"), std::string::npos) << run.err;
}

// The variables a run reads, and those its report names, are the ones under the suite's prefix.
TEST(Variables, CarryThePrefixTheSuiteGives) {
  harness::RunContext context;
  context.variable_prefix = "OTHER_";
  // Both variables carry the prefix that this context does not use. If they were read, "many"
  // would refuse the run and "1" would put a stack in place of the note. Status 101 alone cannot
  // tell a refusal from the failing test, so the note in the report is what settles it.
  context.env = {{"HOOK_CHAIN_TEST_THREADS", "many"}, {"HOOK_CHAIN_BACKTRACE", "1"}};
  const auto foreign = run_in_memory(kOneFailing, {}, context);
  EXPECT_EQ(foreign.status, 101);
  EXPECT_NE(foreign.out.find("note: run with `OTHER_BACKTRACE=1`"), std::string::npos)
      << foreign.out;

  // The assignment replaces the whole map, so nothing from the first run is left. The registry has
  // only passing tests, which leaves the refusal as the one source of status 101.
  context.env = {{"OTHER_TEST_THREADS", "many"}};
  const auto refused = run_in_memory(kPassing, {}, context);
  EXPECT_EQ(refused.status, 101);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("OTHER_TEST_THREADS is `many`"), std::string::npos) << refused.err;

  context.env = {{"OTHER_BACKTRACE", "1"}};
  EXPECT_NE(run_in_memory(kOneFailing, {}, context).out.find("stack backtrace:"),
            std::string::npos);
}

TEST(Selection, AFilterMatchingNothingStillReportsTheSummary) {
  const auto run = run_in_memory(kOneFailing, {"absent"});
  EXPECT_EQ(normalise(run.out),
            "\nrunning 0 tests\n\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 3 "
            "filtered out; finished in T\n\n");
}

// The harness has no benchmarks: --bench runs nothing, every test counts as filtered out and the
// failing test cannot fail the run; --test puts the tests back.
TEST(Bench, RunsNoTestAndCountsEveryTestAsFilteredOut) {
  const auto bench = run_in_memory(kOneFailing, {"--bench"});
  EXPECT_EQ(bench.status, 0);
  EXPECT_EQ(normalise(bench.out),
            "\nrunning 0 tests\n\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 3 "
            "filtered out; finished in T\n\n");

  // The JSON form needs both the -Z option and the experimental context. The filtered count must
  // be the same 3 as in the plain report.
  const auto json = run_in_memory(kOneFailing, {"--bench", "-Zunstable-options", "--format=json"},
                                  experimental_context());
  EXPECT_EQ(normalise(json.out),
            R"({"type":"suite","event":"started","test_count":0}
{"type":"suite","event":"ok","passed":0,"failed":0,"ignored":0,"measured":0,"filtered_out":3,"exec_time":T}
)");

  const auto both = run_in_memory(kOneFailing, {"--bench", "--test"});
  EXPECT_EQ(both.status, 101);
  EXPECT_NE(both.out.find("test result: FAILED. 2 passed; 1 failed;"), std::string::npos)
      << both.out;
}

TEST(Help, StartsWithTheUsageLineForTheProgramPath) {
  const auto run = run_in_memory(kPassing, {"-h"});
  // rfind with position 0 can match only at the very start, so comparing its result with 0 is a
  // starts-with check.
  EXPECT_EQ(run.out.rfind("Usage: synthetic [OPTIONS] [FILTERS...]\n", 0), 0u) << run.out;
}

// What the suite itself reads follows the harness's own text, as one paragraph of its own; a
// suite that adds nothing gets the harness's text alone.
TEST(Help, EndsWithTheSuitesOwnParagraph) {
  const auto plain = run_in_memory(kPassing, {"--help"});
  harness::RunContext context;
  context.suite_help = "Environment of this suite:\n    SUITE_VARIABLE   keeps things";
  const auto with_suite = run_in_memory(kPassing, {"--help"}, context);
  // Exact equality fixes the layout: one empty line before the suite's paragraph, and a closing
  // newline that the harness adds, since suite_help does not end with one.
  EXPECT_EQ(with_suite.out,
            plain.out + "\nEnvironment of this suite:\n    SUITE_VARIABLE   keeps things\n");
  EXPECT_EQ(plain.out.find("SUITE_VARIABLE"), std::string::npos);
}

// The suite names what its tests run against before the first one starts, and refuses to run
// against something that cannot be run; neither touches --help or --list.
TEST(BeforeRun, NotesComeFirstAndARefusalRunsNothing) {
  // Here accept is what the callback answers, while called and report_started are what the run is
  // expected to do. They are separate because a refused run calls the callback but starts no
  // report.
  struct Case {
    std::vector<std::string> arguments;
    bool accept;
    bool called;
    int status;
    bool report_started;
  };
  // The row with the filter "absent" shows that the callback is asked even when no test is
  // selected, and that its refusal still gives 101 rather than the 0 of an empty run.
  const Case cases[] = {
      {{}, true, true, 0, true},
      {{}, false, true, 101, false},
      {{"absent"}, false, true, 101, false},
      {{"--help"}, false, false, 0, false},
      {{"--list"}, false, false, 0, false},
  };
  for (const Case& c : cases) {
    bool called = false;
    harness::RunContext context;
    // The lambda captures the loop's locals by reference, which holds because the run finishes
    // within the same iteration.
    context.before_run = [&](std::ostream& err) {
      called = true;
      err << "runs against the thing\n";
      return c.accept;
    };
    const auto run = run_in_memory(kPassing, c.arguments, context);
    const std::string what = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(called, c.called) << what;
    EXPECT_EQ(run.status, c.status) << what;
    EXPECT_EQ(run.out.find("running 2 tests") != std::string::npos, c.report_started)
        << what << run.out;
    // After a refusal the error stream holds just the callback's own line, so explaining the
    // refusal is left to the callback.
    EXPECT_EQ(run.err, c.called ? "runs against the thing\n" : "") << what;
  }
}

// Positions read the same in a build that maps the source tree to "." (a Debian build's flags).
TEST(FailurePosition, DotPrefixedSourcePathIsReportedWithoutIt) {
  static constexpr TestDescriptor registry[] = {
      {.name = "dotted", .run = fails_in_a_dot_prefixed_file}};
  const auto run = run_in_memory(registry, {});
  // The 6 is the line of the failing check in dot_prefixed_failure.cpp, so moving that check means
  // changing this text. The space before "failed at" and the path right after it leave no room for
  // a leading "./".
  EXPECT_NE(run.out.find(" failed at harness/test/dot_prefixed_failure.cpp:6:"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("./harness/"), std::string::npos) << run.out;
}

// Another library's failure type, and one that no translator knows.
struct LibraryError {
  std::string text;
  std::source_location where;
  // Filled in at the throw, because the frames between the throw and the handler are already
  // unwound when a translator sees the error.
  std::string stack;
};
struct UnknownLibraryError {};
// Lets the test build the expected position from the real one instead of a fixed line number, so
// edits above the throw do not break it. It is read after the run has returned.
std::source_location library_error_raised_at;
void raises_a_library_error() {
  // Taken once and used for both the global and the error. A second call to current() would name
  // another line or column, and the two would no longer match.
  library_error_raised_at = std::source_location::current();
  throw LibraryError{"cannot lay out the home: Permission denied", library_error_raised_at,
                     harness::backtrace_if_enabled()};
}
void raises_an_unknown_library_error() {
  throw UnknownLibraryError{};
}
// Must be called while an exception is being handled. For a type it does not know it returns
// nullopt and lets nothing escape.
std::optional<harness::TranslatedFailure> translate_library_error() {
  try {
    // A bare throw raises the current exception again so that the handlers below can sort it by
    // type. With no exception being handled it would call std::terminate.
    throw;
  } catch (const LibraryError& error) {
    return harness::TranslatedFailure{error.text, error.where, error.stack};
  } catch (...) {
    return std::nullopt;
  }
}

// A fixture's error type, once taught, fails a test as a failed check does: at the place it was
// raised, with its message as it stands and its stack; a type no translator knows still fails
// as an exception without a message.
TEST(FailureTranslation, ATaughtTypeFailsAtItsPlaceAndAnUnknownOneStaysForeign) {
  harness::add_failure_translator(&translate_library_error);
  static constexpr TestDescriptor registry[] = {
      {.name = "taught", .run = raises_a_library_error},
      {.name = "unknown", .run = raises_an_unknown_library_error}};
  harness::RunContext context;
  // Without this switch the error would carry no stack, and the check for "stack backtrace:" below
  // could not hold.
  context.env.emplace("HOOK_CHAIN_BACKTRACE", "1");
  const auto run = run_in_memory(registry, {"--test-threads", "1"}, context);
  EXPECT_EQ(run.status, 101);
  const std::string place = "failed at harness/test/run_behaviour_test.cpp:" +
                            std::to_string(library_error_raised_at.line()) + ":" +
                            std::to_string(library_error_raised_at.column()) + ":" + "\n";
  const std::size_t at = run.out.find(place);
  ASSERT_NE(at, std::string::npos) << run.out;
  // The search starts at the position found above, which ties the message and its stack to that
  // failure and not to some other text in the report.
  EXPECT_NE(run.out.find("cannot lay out the home: Permission denied\nstack backtrace:\n", at),
            std::string::npos)
      << run.out;
  // In this line 'unknown' is the name of the second test, not a placeholder: the report labels
  // the thread with the test's name.
  EXPECT_NE(run.out.find("thread 'unknown' ("), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(") failed with exception "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("an exception that is not a std::exception carries no message"),
            std::string::npos)
      << run.out;
}

void fails_with_expected_text() {
  harness::fail("queue is full: 3 of 3");
}

TEST(Expectation, ExpectedFailuresPassOnlyWhenTheyFailAsDescribed) {
  // An empty note means that the row makes no claim about notes, not that there must be none.
  struct Case {
    harness::RunFunction run;
    Expectation expected;
    const char* expected_text;
    const char* outcome;
    const char* note;
  };
  // The expected text is looked for as a part of the message: "queue is full" occurs in "queue is
  // full: 3 of 3" and passes, "queue is empty" does not and fails. A test that does not fail at
  // all gets the same note whether or not a text was expected.
  const Case cases[] = {
      {fails, Expectation::must_fail, "", "ok", ""},
      {passes, Expectation::must_fail, "", "FAILED", "note: test did not fail as expected\n"},
      {fails_with_expected_text, Expectation::must_fail_with_text, "queue is full", "ok", ""},
      {fails_with_expected_text, Expectation::must_fail_with_text, "queue is empty", "FAILED",
       "note: failure message did not contain the expected text\n"
       "      message: `queue is full: 3 of 3`\n"
       "expected text: `queue is empty`\n"},
      {passes, Expectation::must_fail_with_text, "queue", "FAILED",
       "note: test did not fail as expected\n"},
      {fails, Expectation::must_pass, "", "FAILED", ""},
  };
  for (const Case& expectation : cases) {
    const TestDescriptor registry[] = {{.name = "judged",
                                        .expected = expectation.expected,
                                        .expected_text = expectation.expected_text,
                                        .run = expectation.run}};
    const auto run = run_in_memory(registry, {});
    EXPECT_NE(run.out.find(std::string("test judged ... ") + expectation.outcome + "\n"),
              std::string::npos)
        << run.out;
    // The registry holds a single test, so its outcome alone decides the status of the run.
    EXPECT_EQ(run.status, std::string(expectation.outcome) == "ok" ? 0 : 101);
    if (*expectation.note != '\0') {
      EXPECT_NE(run.out.find(expectation.note), std::string::npos) << run.out;
    }
  }
}

constexpr TestDescriptor kWithSlow[] = {{.name = "quick", .run = passes},
                                        {.name = "slow", .run = sleeps_a_while}};

TEST(SlowTestNotice, PrintedOnceWhileATestRunsPastTheThresholdInParallel) {
  harness::RunContext context;
  // The slow test sleeps 300 ms, which leaves about 280 ms for the notice to appear before the
  // test ends. The notice speaks in whole seconds, hence "over 0 seconds" for a threshold of 20
  // ms.
  context.slow_test_notice = 20ms;
  const auto run = run_in_memory(kWithSlow, {"--test-threads", "2"}, context);
  EXPECT_EQ(run.status, 0);
  const std::string notice = "test slow has been running for over 0 seconds\n";
  const auto first = run.out.find(notice);
  ASSERT_NE(first, std::string::npos) << run.out;
  // Searching on from one character past the first match proves that the notice is not repeated,
  // although the test outlasts the threshold many times over.
  EXPECT_EQ(run.out.find(notice, first + 1), std::string::npos) << run.out;
  EXPECT_LT(first, run.out.find("test slow ... ok")) << run.out;
  EXPECT_EQ(run.out.find("test quick has been running"), std::string::npos) << run.out;
}

TEST(SlowTestNotice, NotGivenWhenTestsRunOneAtATime) {
  harness::RunContext context;
  // The same threshold and tests as in the parallel run, so the thread count is the one thing that
  // can explain the missing notice.
  context.slow_test_notice = 20ms;
  const auto run = run_in_memory(kWithSlow, {"--test-threads", "1"}, context);
  EXPECT_EQ(run.out.find("has been running"), std::string::npos) << run.out;
}

TEST(SlowTestNotice, IsATimeoutEventInJson) {
  auto context = experimental_context();
  context.slow_test_notice = 20ms;
  const auto run = run_in_memory(
      kWithSlow, {"-Zunstable-options", "--format=json", "--test-threads=2", "slow"}, context);
  EXPECT_NE(run.out.find(R"({"type":"test","event":"timeout","name":"slow"})"), std::string::npos)
      << run.out;
}

TEST(FailFast, StartsNoTestAfterTheFirstFailure) {
  // One thread makes the order certain: one passes, two fails and zed is never started, giving 1
  // passed and 1 failed. With more threads zed could already be running when two fails.
  const auto run =
      run_in_memory(kOneFailing, {"-Z", "unstable-options", "--fail-fast", "--test-threads", "1"},
                    experimental_context());
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out.find("test zed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("test result: FAILED. 1 passed; 1 failed;"), std::string::npos);
}

// Names of one letter let order_of give a run's order as a short string. Eight tests have 40320
// possible orders, so two different seeds are unlikely to agree by chance.
constexpr TestDescriptor kAlphabet[] = {
    {.name = "a", .run = passes}, {.name = "b", .run = passes}, {.name = "c", .run = passes},
    {.name = "d", .run = passes}, {.name = "e", .run = passes}, {.name = "f", .run = passes},
    {.name = "g", .run = passes}, {.name = "h", .run = passes},
};

std::string order_of(const std::string& report) {
  std::string order;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // In "test a ... ok" the letter is at index 5 and a space follows at index 6. The summary
    // "test result: ..." also begins with "test " but has 'e' at index 6, so it is skipped. For a
    // line of exactly six characters, index 6 reads the string's terminating null, which is
    // allowed.
    if (line.rfind("test ", 0) == 0 && line.size() > 5 && line[6] == ' ') order += line[5];
  }
  return order;
}

TEST(Shuffle, TheSeedFixesTheOrderAndTheReportShowsIt) {
  // The arguments come by value because the common options are inserted in front of them. A single
  // thread makes the order of the report lines the order in which the tests ran.
  const auto shuffled = [](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-Z", "unstable-options", "--test-threads", "1"});
    return run_in_memory(kAlphabet, arguments, experimental_context()).out;
  };
  const std::string first = shuffled({"--shuffle-seed", "7"});
  EXPECT_NE(first.find("running 8 tests, shuffle seed: 7\n"), std::string::npos) << first;
  EXPECT_EQ(order_of(first), order_of(shuffled({"--shuffle-seed", "7"})));
  // Sorting the letters back into "abcdefgh" proves that the shuffle neither loses nor repeats a
  // test.
  std::string every_test = order_of(first);
  std::sort(every_test.begin(), every_test.end());
  EXPECT_EQ(every_test, "abcdefgh");
  // This and the next check rest on the orders that seeds 7 and 8 happen to give, so a change of
  // the shuffling algorithm may call for other seeds.
  EXPECT_NE(order_of(first), "abcdefgh");
  EXPECT_NE(order_of(first), order_of(shuffled({"--shuffle-seed", "8"})));

  // With no seed given the harness picks one. The test cannot know it beforehand, so it reads it
  // from the heading and replays it to get the same order.
  const std::string drawn = shuffled({"--shuffle"});
  const auto seed_at = drawn.find("shuffle seed: ");
  ASSERT_NE(seed_at, std::string::npos) << drawn;
  // 14 is the length of "shuffle seed: ". For a heading that ends in "seed: 7" the newline is 15
  // characters after seed_at, so the length comes to 1 and the result is "7".
  const std::string seed = drawn.substr(seed_at + 14, drawn.find('\n', seed_at) - seed_at - 14);
  EXPECT_EQ(order_of(drawn), order_of(shuffled({"--shuffle-seed", seed})));
}

TEST(ReportTime, AppendsEachTestsTime) {
  const auto run =
      run_in_memory(kPassing, {"-Zunstable-options", "--report-time"}, experimental_context());
  EXPECT_NE(normalise(run.out).find("test one ... ok <T>\n"), std::string::npos) << run.out;
}

TEST(EnsureTime, ATestOverItsLimitFails) {
  constexpr TestDescriptor kRegistry[] = {
      {.name = "slow", .kind = harness::TestKind::integration, .run = sleeps_a_while}};
  auto context = experimental_context();
  // The limit set here is the one for the test's kind, integration. The body itself passes after
  // 300 ms, so only the 5 ms limit can fail it.
  context.time_limits.integration = 5ms;
  const auto over = run_in_memory(kRegistry, {"-Zunstable-options", "--ensure-time"}, context);
  EXPECT_EQ(over.status, 101);
  EXPECT_NE(over.out.find("test slow ... FAILED (time limit exceeded)\n"), std::string::npos)
      << over.out;
  EXPECT_NE(over.out.find(", over its time limit of 0.005s\n"), std::string::npos) << over.out;

  // The same test under a generous limit passes, which shows that --ensure-time does not fail it
  // for any other reason.
  context.time_limits.integration = 30s;
  EXPECT_EQ(run_in_memory(kRegistry, {"-Zunstable-options", "--ensure-time"}, context).status, 0);
}

TEST(ShowOutput, AddsASuccessesSectionWithTheirOutput) {
  constexpr TestDescriptor kRegistry[] = {{.name = "quiet", .run = passes},
                                          {.name = "talks", .run = prints_then_passes}};
  const auto run = run_in_memory(kRegistry, {"--show-output"});
  // The heading appears twice: first over the captured output, where quiet has no block because it
  // printed nothing, then over the list of names, which has both tests.
  EXPECT_NE(run.out.find("\nsuccesses:\n\n---- talks stdout ----\nsaid hello\n\n\nsuccesses:\n"
                         "    quiet\n    talks\n\ntest result: ok."),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run_in_memory(kRegistry, {}).out.find("said hello"), std::string::npos);
}

TEST(Colour, PaintsOutcomeWordsOnlyWhenAskedOrOnACapturingTerminal) {
  harness::RunContext terminal;
  terminal.out_is_terminal = true;
  // Standard terminal codes: 32 is green, 31 is red and 0 resets, so just the outcome word is
  // painted.
  const std::string green_ok = "\x1b[32mok\x1b[0m";
  const std::string red_failed = "\x1b[31mFAILED\x1b[0m";

  const auto always = run_in_memory(kOneFailing, {"--color", "always", "--test-threads=1"});
  EXPECT_NE(always.out.find("test one ... " + green_ok + "\n"), std::string::npos) << always.out;
  EXPECT_NE(always.out.find("test two ... " + red_failed + "\n"), std::string::npos);
  EXPECT_NE(always.out.find("test result: " + red_failed + ". 2 passed"), std::string::npos);

  // Colour by default needs both a terminal and capture. The checks that follow take away one
  // condition at a time, or override both with --color=never, and then no escape sequence at all
  // may appear.
  EXPECT_NE(run_in_memory(kPassing, {}, terminal).out.find(green_ok), std::string::npos);
  EXPECT_EQ(run_in_memory(kPassing, {}).out.find("\x1b["), std::string::npos);
  EXPECT_EQ(run_in_memory(kPassing, {"--no-capture"}, terminal).out.find("\x1b["),
            std::string::npos);
  EXPECT_EQ(run_in_memory(kPassing, {"--color=never"}, terminal).out.find("\x1b["),
            std::string::npos);
}

TEST(Backtrace, TheSwitchPutsAStackIntoTheReportInsteadOfTheNote) {
  harness::RunContext context;
  context.env.emplace("HOOK_CHAIN_BACKTRACE", "1");
  const auto with_trace = run_in_memory(kOneFailing, {}, context);
  EXPECT_NE(with_trace.out.find("the spool still holds 1 pending row\nstack backtrace:\n  0: "),
            std::string::npos)
      << with_trace.out;
  EXPECT_EQ(with_trace.out.find("note: run with"), std::string::npos);

  // Indexing overwrites the "1" from above, where emplace would have kept it. A value of "0"
  // counts as off, so the note comes back.
  context.env["HOOK_CHAIN_BACKTRACE"] = "0";
  const auto without = run_in_memory(kOneFailing, {}, context);
  EXPECT_EQ(without.out.find("stack backtrace:"), std::string::npos);
  EXPECT_NE(without.out.find("note: run with `HOOK_CHAIN_BACKTRACE=1`"), std::string::npos);
}

// The program's own functions are named from its file's symbol table, even those no export to
// the dynamic loader names (an anonymous namespace's), as in a wholly static program.
TEST(Backtrace, NamesTheProgramsOwnFunctionsFromItsSymbolTable) {
  constexpr TestDescriptor registry[] = {
      {.name = "named", .run = fails_in_a_function_the_backtrace_names}};
  harness::RunContext context;
  context.env.emplace("HOOK_CHAIN_BACKTRACE", "1");
  const auto run = run_in_memory(registry, {}, context);
  // The "+0x" after the name is the start of the offset into the function. Its digits depend on
  // the build and are left out.
  EXPECT_NE(run.out.find("(anonymous namespace)::fails_in_a_function_the_backtrace_names()+0x"),
            std::string::npos)
      << run.out;
}

TEST(NoCapture, FailureReportsGoToTheErrorStreamAndTheFailuresSectionHasNoBlock) {
  const auto run = run_in_memory(kOneFailing, {"--no-capture"});
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.err.find("\nthread 'two' ("), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the spool still holds 1 pending row\nnote: run with"), std::string::npos);
  EXPECT_EQ(run.out.find("---- two stdout ----"), std::string::npos) << run.out;
  // The two headings follow each other directly: the section for captured output is empty, as the
  // report already went to the error stream, and the list of names comes next.
  EXPECT_NE(run.out.find("\nfailures:\n\nfailures:\n    two\n"), std::string::npos) << run.out;
}

TEST(LogFile, WarnsThatItIsDeprecatedAndLogsEachTest) {
  const common::testing::ScratchDirectory directory("harness");
  const auto log_path = directory.path() / "run.log";
  // One thread keeps the log lines in registry order, which the comparison of the whole file below
  // depends on.
  const auto run = run_in_memory(kOneFailing, {"--logfile", log_path.string(), "--test-threads=1"});
  EXPECT_EQ(run.err, "warning: `--logfile` is deprecated\n");
  EXPECT_EQ(common::read_whole_file(log_path),
            "ok one\nfailed two\nok zed\n\ntest result: FAILED. 2 passed; 1 failed; 0 ignored; 0 "
            "measured; 0 filtered out\n");
}

TEST(LogFile, AnUnwritablePathEndsTheRunWithTheSystemsReason) {
  const common::testing::ScratchDirectory directory("harness");
  // The directory "missing" is never created, so opening the log fails. The tests would all pass,
  // so status 101 can come only from the log.
  const auto log_path = directory.path() / "missing" / "run.log";
  const auto run = run_in_memory(kPassing, {"--logfile", log_path.string()});
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.err, "warning: `--logfile` is deprecated\nerror: io error when listing tests: " +
                         log_path.string() + ": No such file or directory\n");
}

// The log is checked like the report: a write that fails ends the run with the system's reason.
TEST(LogFile, AFailedWriteEndsTheRunWithTheSystemsReason) {
  // On Linux /dev/full can be opened, but each write to it fails with "No space left on device".
  // That reaches the write path, which the missing directory above does not; systems without the
  // device skip the test.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const auto run = run_in_memory(kPassing, {"--logfile", "/dev/full"});
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.err,
            "warning: `--logfile` is deprecated\nerror: io error when listing tests: No space left "
            "on device\n");
}

// A stream that fails on its first write stands for a report reader that went away.
TEST(ReportWrite, AFailedReportWriteEndsTheRunWithStatus101) {
  std::ostringstream out;
  // With badbit set, every later insertion into the stream fails, so the first thing the harness
  // writes is already lost.
  out.setstate(std::ios::badbit);
  std::ostringstream err;
  harness::RunContext context;
  // This test calls run_tests directly, since it needs its own broken stream, and so it has to
  // supply the program name as the first argument itself.
  context.args = {"synthetic"};
  context.out = &out;
  context.err = &err;
  EXPECT_EQ(harness::run_tests(kPassing, context), 101);
  // Only the start is compared: a stream marked bad by hand has no system error behind it that
  // would fix the rest of the message.
  EXPECT_EQ(err.str().rfind("error: io error when listing tests: ", 0), 0u) << err.str();
}

}  // namespace
