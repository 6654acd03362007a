// Golden reports: every outcome and failure form, in each of the four formats.
#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "harness/check.hpp"
#include "run_in_memory.hpp"

namespace {

using harness::TestDescriptor;
using harness::testing::experimental_context;
using harness::testing::normalise;
using harness::testing::run_in_memory;

// The tests here hand small constexpr registries of TestDescriptors to run_in_memory together with
// command-line arguments, then compare the captured status, output and error text with golden
// text. The functions at the top pass, print or fail on purpose and run only through those
// registries. Parts that differ from run to run are compared through normalise, whose results show
// TID, L:C and T in place of thread ids, source positions and times. Where a test needs the real
// position or exact bytes, it searches the raw output instead. Reports are compared exactly, so
// registry order, descriptor names and message texts are all part of the expected output.
void passes() {}
void prints_and_passes() {
  std::cout << "said hello\n";
}
void fails_plain_check() {
  harness::check(1 + 1 == 3, "1 + 1 == 3");
}
void fails_check_with_text() {
  // The text ends in a newline of its own, so its block in the golden report closes with two blank
  // lines where the neighbouring blocks have one.
  const std::string output = "  {}\n";
  harness::check_that(output.empty(), "hook-check should print nothing, got: " + output);
}
void fails_equality() {
  // The values reach the report in argument order, 7 as left and 8 as right. The kSmall registry
  // uses this function too, so changing the numbers changes the terse, JSON and JUnit texts as
  // well.
  harness::check_eq(7, 8);
}
void fails_equality_with_text() {
  harness::check_eq(std::string("busy"), std::string("idle"), "agent state");
}
void fails_fixture_step() {
  // Written to the error stream on purpose: the report shows it in the block headed "stdout",
  // ahead of the failure, which proves that both streams are captured together.
  std::cerr << "opening the spool\n";
  // The message is the system's own text for ENOENT, which the golden report spells out as "No
  // such file or directory".
  harness::fail(std::system_category().message(ENOENT));
}
void throws_standard_exception() {
  throw std::runtime_error("disk full");
}
void throws_foreign_exception() {
  // An int has no what(), so the report can name the thrown type but puts a fixed sentence where
  // the message would stand.
  throw 42;
}

// The letter prefixes keep alphabetical order and registry order the same. The entries add up to
// the golden summary: the first and last pass, the seven from b to h fail, and the two marked
// ignored are not run, which makes 11.
constexpr TestDescriptor kEveryForm[] = {
    {.name = "a_passes", .run = passes},
    {.name = "b_fails_plain_check", .run = fails_plain_check},
    {.name = "c_fails_check_with_text", .run = fails_check_with_text},
    {.name = "d_fails_equality", .run = fails_equality},
    {.name = "e_fails_equality_with_text", .run = fails_equality_with_text},
    {.name = "f_fails_fixture_step", .run = fails_fixture_step},
    {.name = "g_throws_standard_exception", .run = throws_standard_exception},
    {.name = "h_throws_foreign_exception", .run = throws_foreign_exception},
    {.name = "i_ignored", .ignored = true, .run = passes},
    {.name = "j_ignored_with_note",
     .ignored = true,
     .ignore_note = "needs a network",
     .run = passes},
    {.name = "k_prints_and_passes", .run = prints_and_passes},
};

TEST(PrettyReport, ShowsEveryOutcomeAndEveryFailureForm) {
  // One thread makes the tests finish in registry order, without which the result lines could not
  // be compared as one text.
  const auto run = run_in_memory(kEveryForm, {"--test-threads", "1"});
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.err, "");
  // The literal opens with a line break because the report starts with a blank line. The backtrace
  // note stands only under the first failure, and the output of k_prints_and_passes is missing
  // because a passing test's output is not shown unless asked for.
  EXPECT_EQ(normalise(run.out), R"(
running 11 tests
test a_passes ... ok
test b_fails_plain_check ... FAILED
test c_fails_check_with_text ... FAILED
test d_fails_equality ... FAILED
test e_fails_equality_with_text ... FAILED
test f_fails_fixture_step ... FAILED
test g_throws_standard_exception ... FAILED
test h_throws_foreign_exception ... FAILED
test i_ignored ... ignored
test j_ignored_with_note ... ignored, needs a network
test k_prints_and_passes ... ok

failures:

---- b_fails_plain_check stdout ----

thread 'b_fails_plain_check' (TID) failed at harness/test/report_format_test.cpp:L:C:
assertion failed: 1 + 1 == 3
note: run with `HOOK_CHAIN_BACKTRACE=1` environment variable to display a backtrace

---- c_fails_check_with_text stdout ----

thread 'c_fails_check_with_text' (TID) failed at harness/test/report_format_test.cpp:L:C:
hook-check should print nothing, got:   {}


---- d_fails_equality stdout ----

thread 'd_fails_equality' (TID) failed at harness/test/report_format_test.cpp:L:C:
assertion `left == right` failed
  left: 7
 right: 8

---- e_fails_equality_with_text stdout ----

thread 'e_fails_equality_with_text' (TID) failed at harness/test/report_format_test.cpp:L:C:
assertion `left == right` failed: agent state
  left: busy
 right: idle

---- f_fails_fixture_step stdout ----
opening the spool

thread 'f_fails_fixture_step' (TID) failed at harness/test/report_format_test.cpp:L:C:
No such file or directory

---- g_throws_standard_exception stdout ----

thread 'g_throws_standard_exception' (TID) failed with exception std::runtime_error:
disk full

---- h_throws_foreign_exception stdout ----

thread 'h_throws_foreign_exception' (TID) failed with exception int:
an exception that is not a std::exception carries no message


failures:
    b_fails_plain_check
    c_fails_check_with_text
    d_fails_equality
    e_fails_equality_with_text
    f_fails_fixture_step
    g_throws_standard_exception
    h_throws_foreign_exception

test result: FAILED. 2 passed; 7 failed; 2 ignored; 0 measured; 0 filtered out; finished in T

)");
}

// Both are filled in by fails_at_recorded_place during the run and read by the test after
// run_in_memory has returned. Until then they hold 0.
unsigned failing_line = 0;
unsigned failing_column = 0;
void fails_at_recorded_place() {
  // The same captured location is recorded and handed to check, so the expected place follows this
  // line when the file is edited and needs no hard-coded numbers.
  const auto here = std::source_location::current();
  failing_line = here.line();
  failing_column = here.column();
  harness::check(false, "false", here);
}

TEST(PrettyReport, NamesTheProjectRelativePlaceOfTheFailedCheck) {
  constexpr TestDescriptor kRegistry[] = {{.name = "fails", .run = fails_at_recorded_place}};
  const auto run = run_in_memory(kRegistry, {});
  // Built only after the run, since the recorded line and column are still 0 before it. The search
  // uses the raw output, because normalise would replace the very numbers under test.
  const std::string place =
      "failed at harness/test/report_format_test.cpp:" + std::to_string(failing_line) + ":" +
      std::to_string(failing_column) + ":\nassertion failed: false\n";
  EXPECT_NE(run.out.find(place), std::string::npos) << run.out;
}

// One test for each outcome: passed, failed and ignored. The note on the last one holds <, &, >
// and double quotes, so JSON must escape the quotes while XML must escape all four kinds of
// character.
constexpr TestDescriptor kSmall[] = {
    {.name = "alpha", .run = passes},
    {.name = "beta", .run = fails_equality},
    {.name = "gamma", .ignored = true, .ignore_note = "slow <&> \"quoted\"", .run = passes},
};

TEST(TerseReport, OneCharacterPerTestAndALineOfItsOwnPerFailure) {
  const auto run = run_in_memory(kSmall, {"-q", "--test-threads=1"});
  EXPECT_EQ(run.status, 101);
  // A failure breaks the row of characters: the dot for alpha is closed with the count 1/3, beta
  // gets a line of its own, and the i for gamma starts a new row. The ignore note does not appear
  // in this format.
  EXPECT_EQ(normalise(run.out), R"(
running 3 tests
. 1/3
beta --- FAILED
i
failures:

---- beta stdout ----

thread 'beta' (TID) failed at harness/test/report_format_test.cpp:L:C:
assertion `left == right` failed
  left: 7
 right: 8
note: run with `HOOK_CHAIN_BACKTRACE=1` environment variable to display a backtrace


failures:
    beta

test result: FAILED. 1 passed; 1 failed; 1 ignored; 0 measured; 0 filtered out; finished in T

)");
}

TEST(JsonReport, OneObjectPerLineWithTheFailedTestsOutput) {
  const auto run =
      run_in_memory(kSmall, {"-Z", "unstable-options", "--format", "json", "--test-threads", "1"},
                    experimental_context());
  EXPECT_EQ(run.status, 101);
  // The order of keys is compared too: a started event puts "event" before "name", a result puts
  // "name" first. The ignored test also gets a started event, and the failed test's whole failure
  // text travels as one escaped string in "stdout".
  EXPECT_EQ(normalise(run.out),
            R"({"type":"suite","event":"started","test_count":3}
{"type":"test","event":"started","name":"alpha"}
{"type":"test","name":"alpha","event":"ok"}
{"type":"test","event":"started","name":"beta"}
{"type":"test","name":"beta","event":"failed","stdout":"\nthread 'beta' (TID) failed at harness/test/report_format_test.cpp:L:C:\nassertion `left == right` failed\n  left: 7\n right: 8\nnote: run with `HOOK_CHAIN_BACKTRACE=1` environment variable to display a backtrace\n"}
{"type":"test","event":"started","name":"gamma"}
{"type":"test","name":"gamma","event":"ignored","message":"slow <&> \"quoted\""}
{"type":"suite","event":"failed","passed":1,"failed":1,"ignored":1,"measured":0,"filtered_out":0,"exec_time":T}
)");
}

TEST(JunitReport, OneDocumentWithCountsFailureAndSkippedCase) {
  const auto run =
      run_in_memory(kSmall, {"-Z", "unstable-options", "--format=junit", "--test-threads", "1"},
                    experimental_context());
  EXPECT_EQ(run.status, 101);
  // The message attribute holds the failure message alone, while system-out holds the captured
  // text with the thread line and the note. Line breaks are written as &#10; because a parser
  // would turn a raw one inside an attribute into a space. The skipped test counts in tests="3".
  EXPECT_EQ(normalise(run.out),
            R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites><testsuite name="test" package="test" id="0" errors="0" failures="1" tests="3" skipped="1">
<testcase classname="unittests" name="alpha" time="T"/>
<testcase classname="unittests" name="beta" time="T"><failure type="assert" message="assertion `left == right` failed&#10;  left: 7&#10; right: 8"/><system-out>&#10;thread &apos;beta&apos; (TID) failed at harness/test/report_format_test.cpp:L:C:&#10;assertion `left == right` failed&#10;  left: 7&#10; right: 8&#10;note: run with `HOOK_CHAIN_BACKTRACE=1` environment variable to display a backtrace&#10;</system-out></testcase>
<testcase classname="unittests" name="gamma" time="T"><skipped message="slow &lt;&amp;&gt; &quot;quoted&quot;"/></testcase>
<system-out/><system-err/></testsuite></testsuites>
)");
}

// A test that writes control characters and "]]>" must not break either machine format.
void writes_awkward_bytes() {
  // The NUL is streamed as a separate char, since one inside the literal would end the C string
  // there and drop the rest of the line.
  std::cout << "bell\a esc\x1b[31m end]]> nul" << '\0' << " tab\t\n";
  // The space after \x01 matters: a b directly behind it would be read as another hex digit of the
  // escape.
  harness::fail("bad \x01 byte");
}

TEST(MachineReports, EscapeControlCharactersAndNeverCloseCdata) {
  constexpr TestDescriptor kRegistry[] = {
      {.name = "awkward", .kind = harness::TestKind::integration, .run = writes_awkward_bytes}};
  const auto json =
      run_in_memory(kRegistry, {"-Zunstable-options", "--format", "json"}, experimental_context());
  EXPECT_NE(json.out.find(R"("stdout":"bell\u0007 esc\u001b[31m end]]> nul\u0000 tab\t\n)"),
            std::string::npos)
      << json.out;

  const auto junit =
      run_in_memory(kRegistry, {"-Zunstable-options", "--format", "junit"}, experimental_context());
  // XML does not allow "]]>" in character data, so its last character has to arrive as &gt;, as
  // the next check shows.
  EXPECT_EQ(junit.out.find("]]>"), std::string::npos);
  // XML 1.0 has no way to write bell, escape or NUL, not even as a character reference, so each
  // becomes U+FFFD (the bytes EF BF BD). A tab is allowed and is kept as &#9;.
  EXPECT_NE(
      junit.out.find("bell\xEF\xBF\xBD esc\xEF\xBF\xBD[31m end]]&gt; nul\xEF\xBF\xBD tab&#9;"),
      std::string::npos)
      << junit.out;
  // The class name comes from the descriptor's kind. The tests of kSmall, which set no kind, are
  // reported as "unittests".
  EXPECT_NE(junit.out.find(R"(<testcase classname="integration" name="awkward")"),
            std::string::npos);
  EXPECT_NE(junit.out.find("message=\"bad \xEF\xBF\xBD byte\""), std::string::npos);
}

// A test's output cut inside a sequence (as a product's output cut by a pipe is): every format
// shows one U+FFFD per maximal ill-formed subpart, so the JSON and JUnit reports agree.
void writes_cut_sequences() {
  // E2 82 is a three-byte sequence without its last byte, and F0 9F 98 a four-byte one without its
  // last. 80 and BF can only continue a sequence, so with no lead byte before them each is
  // ill-formed by itself.
  std::cout << "euro \xE2\x82 smile \xF0\x9F\x98 lone \x80\xBF end\n";
  // The second cut falls at the very end of the message, so the case where the text stops in the
  // middle of a sequence is covered too.
  harness::fail("cut \xE2\x82 and \xF0\x9F\x98");
}

TEST(MachineReports, ReplaceEachIllFormedSubpartOnceAndAgree) {
  constexpr TestDescriptor kRegistry[] = {{.name = "cut", .run = writes_cut_sequences}};
  // The two bytes after "euro" give one U+FFFD, the three after "smile" also give one, and the two
  // lone bytes give two. Both formats are checked against this one string, which is how their
  // agreement is proved.
  const std::string output =
      "euro \xEF\xBF\xBD smile \xEF\xBF\xBD lone \xEF\xBF\xBD\xEF\xBF\xBD end";
  const std::string message = "cut \xEF\xBF\xBD and \xEF\xBF\xBD";
  const auto json =
      run_in_memory(kRegistry, {"-Zunstable-options", "--format=json"}, experimental_context());
  // The report is checked in pieces, because the raw text between the thread name and the message
  // holds a thread id, a line and a column. Of the two \n, the first ends the test's output and
  // the second opens the failure text.
  EXPECT_NE(json.out.find(R"("stdout":")" + output + R"(\n\nthread 'cut')"), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("failed at harness/test/report_format_test.cpp:"), std::string::npos);
  EXPECT_NE(json.out.find(R"(:\n)" + message + R"(\nnote: )"), std::string::npos) << json.out;

  const auto junit =
      run_in_memory(kRegistry, {"-Zunstable-options", "--format=junit"}, experimental_context());
  EXPECT_NE(junit.out.find("<system-out>" + output + "&#10;&#10;thread &apos;cut&apos;"),
            std::string::npos)
      << junit.out;
  EXPECT_NE(junit.out.find("message=\"" + message + "\""), std::string::npos) << junit.out;
}

// On a terminal the pretty and terse reports show a test's control characters escaped, so its
// output can neither rewrite report lines nor retitle the window; to a file or a pipe, and in the
// machine formats, the bytes stay as they are.
void writes_escape_sequences() {
  std::cout << "\r\x1b[2Ktest other ... ok\a\x7f\xC2\x9b tab\t crlf\r\n cut \xE2\x82 "
               "e\xCC\x81t\xC3\xA9\n";
  // The literal is split after \xAE because the d that follows is a hex digit and would be taken
  // into the escape. The two sequences are U+202E and U+2069, which change the direction of
  // displayed text.
  harness::fail(
      "title \x1b]0;pwned\x07 done, \xE2\x80\xAE"
      "deggol\xE2\x81\xA9 reordered");
}

TEST(TerminalReport, ShowsControlCharactersFromTestOutputEscaped) {
  // The second test passes, so its output reaches the report only through --show-output. That
  // covers the successes section as well as the failures section.
  constexpr TestDescriptor kRegistry[] = {
      {.name = "hostile", .run = writes_escape_sequences},
      {.name = "loud", .run = [] { std::cout << "\x1b]2;title\x07 passing\n"; }}};
  const std::string raw_output =
      "\r\x1b[2Ktest other ... ok\a\x7f\xC2\x9b tab\t crlf\r\n cut \xE2\x82 e\xCC\x81t\xC3\xA9\n";
  const std::string shown_output =
      "\\r\\x1b[2Ktest other ... ok\\x07\\x7f\\u{9b} tab\t crlf\r\n cut \xEF\xBF\xBD "
      "e\xCC\x81t\xC3\xA9\n";
  harness::RunContext terminal;
  terminal.out_is_terminal = true;
  for (const char* format : {"--format=pretty", "--format=terse"}) {
    SCOPED_TRACE(format);
    // Colour is switched off so that an escape byte in the output could come only from the tests.
    // The checks further down that no escape or bell byte is present depend on it.
    const auto on_terminal =
        run_in_memory(kRegistry, {format, "--show-output", "--color=never"}, terminal);
    EXPECT_NE(on_terminal.out.find("---- hostile stdout ----\n" + shown_output + "\nthread"),
              std::string::npos)
        << on_terminal.out;
    // The failure message too, bidirectional overrides included, as the suite's transcript shows
    // the product's bytes.
    EXPECT_NE(
        on_terminal.out.find("title \\x1b]0;pwned\\x07 done, \\u{202e}deggol\\u{2069} reordered\n"),
        std::string::npos)
        << on_terminal.out;
    EXPECT_EQ(on_terminal.out.find("\xE2\x80\xAE"), std::string::npos) << on_terminal.out;
    EXPECT_NE(on_terminal.out.find("---- loud stdout ----\n\\x1b]2;title\\x07 passing\n"),
              std::string::npos);
    EXPECT_EQ(on_terminal.out.find('\x1b'), std::string::npos) << on_terminal.out;
    EXPECT_EQ(on_terminal.out.find('\a'), std::string::npos) << on_terminal.out;

    // The same arguments without the terminal context: the raw bytes must come through, including
    // the cut sequence, which is not replaced here.
    const auto to_pipe = run_in_memory(kRegistry, {format, "--show-output", "--color=never"});
    EXPECT_NE(to_pipe.out.find("---- hostile stdout ----\n" + raw_output + "\nthread"),
              std::string::npos)
        << to_pipe.out;
    EXPECT_NE(to_pipe.out.find("title \x1b]0;pwned\x07 done, \xE2\x80\xAE"
                               "deggol\xE2\x81\xA9 reordered\n"),
              std::string::npos);
    EXPECT_NE(to_pipe.out.find("---- loud stdout ----\n\x1b]2;title\x07 passing\n"),
              std::string::npos);
  }
  // Colour still reaches the terminal: only the test's own bytes are escaped.
  const auto coloured = run_in_memory(kRegistry, {"--test-threads=1"}, terminal);
  EXPECT_NE(coloured.out.find("test loud ... \x1b[32mok\x1b[0m\n"), std::string::npos)
      << coloured.out;

  for (const char* format : {"--format=json", "--format=junit"}) {
    SCOPED_TRACE(format);
    const std::vector<std::string> arguments = {"-Zunstable-options", format, "--test-threads=1"};
    auto machine_terminal = experimental_context();
    machine_terminal.out_is_terminal = true;
    // The two contexts differ only in out_is_terminal, so equal texts show that the flag has no
    // effect on these formats. Both sides are normalised because thread ids and times differ
    // between two runs.
    EXPECT_EQ(normalise(run_in_memory(kRegistry, arguments, machine_terminal).out),
              normalise(run_in_memory(kRegistry, arguments, experimental_context()).out));
  }
}

// The source positions are made-up constants, so the JSON listing can be compared without
// normalise. Giving each field a distinct value where possible, such as columns 4, 9 and 10, shows
// up swapped fields.
constexpr TestDescriptor kListed[] = {
    {.name = "first",
     .source_file = "tests/listed.cpp",
     .start_line = 12,
     .start_column = 4,
     .end_line = 12,
     .end_column = 9,
     .run = passes},
    {.name = "second",
     .ignored = true,
     .ignore_note = "later",
     .source_file = "tests/listed.cpp",
     .start_line = 20,
     .start_column = 4,
     .end_line = 20,
     .end_column = 10,
     .run = passes},
};

TEST(Listing, NamesEachSelectedTestThenTheCounts) {
  struct Case {
    std::vector<std::string> arguments;
    std::string listing;
  };
  // -q leaves the listing unchanged, and a filter limits both the names and the count. One match
  // gives the singular "1 test"; no match gives only the count line, without the blank line that
  // otherwise separates it from the names.
  const Case cases[] = {
      {{"--list"}, "first: test\nsecond: test\n\n2 tests, 0 benchmarks\n"},
      {{"--list", "-q"}, "first: test\nsecond: test\n\n2 tests, 0 benchmarks\n"},
      {{"--list", "second"}, "second: test\n\n1 test, 0 benchmarks\n"},
      {{"--list", "nothing"}, "0 tests, 0 benchmarks\n"},
  };
  for (const Case& listing : cases) {
    const auto run = run_in_memory(kListed, listing.arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, listing.listing) << listing.arguments.back();
  }
}

TEST(Listing, JsonCarriesEachTestsDescriptor) {
  const auto run = run_in_memory(kListed, {"--list", "-Z", "unstable-options", "--format", "json"},
                                 experimental_context());
  EXPECT_EQ(run.status, 0);
  // A test without an ignore note still carries an empty "ignore_message". The ignored test is
  // included in "tests" and "total", so "ignored":1 is a part of the 2 and not an addition to it.
  EXPECT_EQ(run.out, R"({"type":"suite","event":"discovery"}
{"type":"test","event":"discovered","name":"first","ignore":false,"ignore_message":"","source_path":"tests/listed.cpp","start_line":12,"start_col":4,"end_line":12,"end_col":9}
{"type":"test","event":"discovered","name":"second","ignore":true,"ignore_message":"later","source_path":"tests/listed.cpp","start_line":20,"start_col":4,"end_line":20,"end_col":10}
{"type":"suite","event":"completed","tests":2,"benchmarks":0,"total":2,"ignored":1}
)");
}

}  // namespace
