// Failure-only notes: shown just before a failed test's report, in order; never for a test that
// passes; never across tests.
#include "harness/notes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "harness/check.hpp"
#include "run_in_memory.hpp"

namespace {

using harness::TestDescriptor;
using harness::testing::experimental_context;
using harness::testing::normalise;
using harness::testing::run_in_memory;

// Counts the calls of counted_note, so a test can tell whether a callable note was made at all. It
// is atomic because harness tests may run on a thread other than the one that reads the count.
std::atomic<int> notes_made{0};

std::string counted_note() {
  ++notes_made;
  return "made when it failed";
}

void passes_with_notes() {
  std::cout << "passing output\n";
  harness::note_on_failure("never shown");
  harness::note_on_failure(counted_note);
}

// The first note ends with a newline and the second does not, yet the expected reports put each on
// its own line: a missing line end is added, an existing one is not doubled. The failing check
// comes last because it ends the function, and a note registered after it would not be reached.
void fails_with_notes() {
  std::cout << "the test's own output\n";
  harness::note_on_failure("first: text\n");
  harness::note_on_failure([] { return std::string("second: without a line end"); });
  harness::note_on_failure(counted_note);
  harness::check_eq(1, 2);
}

// With one test thread the passing test runs first, so a note it left behind would turn up in the
// failing test's block.
constexpr TestDescriptor kNoted[] = {
    {.name = "a_passes_with_notes", .run = passes_with_notes},
    {.name = "b_fails_with_notes", .run = fails_with_notes},
};

TEST(FailureNotes, PrintedInOrderJustBeforeTheFailureReportAndDroppedOnPass) {
  // Other tests here run kNoted too and raise the count, so it starts again from zero. Both
  // entries register counted_note: a final count of 1 means the failing test called it once, while
  // 2 would mean the passing test had called it as well.
  notes_made = 0;
  // --show-output makes the report print a block for the passing test too, so its dropped notes
  // can be seen to be missing there.
  const auto run = run_in_memory(kNoted, {"--test-threads", "1", "--show-output"});
  EXPECT_EQ(run.status, 101);
  // normalise puts TID, L:C and T in place of the thread id, source position and duration, which
  // lets the whole report be compared exactly.
  EXPECT_EQ(normalise(run.out), R"(
running 2 tests
test a_passes_with_notes ... ok
test b_fails_with_notes ... FAILED

successes:

---- a_passes_with_notes stdout ----
passing output


successes:
    a_passes_with_notes

failures:

---- b_fails_with_notes stdout ----
the test's own output
first: text
second: without a line end
made when it failed

thread 'b_fails_with_notes' (TID) failed at harness/test/failure_notes_test.cpp:L:C:
assertion `left == right` failed
  left: 1
 right: 2
note: run with `HOOK_CHAIN_BACKTRACE=1` environment variable to display a backtrace


failures:
    b_fails_with_notes

test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in T

)");
  // The passing test's callable was never called.
  EXPECT_EQ(notes_made, 1);
}

TEST(FailureNotes, LeaveTheFailureMessageAndAPassingTestsReportAsTheyWere) {
  // Same test name and same failing check as in kNoted, but without notes, so both runs must give
  // the same failure element.
  constexpr TestDescriptor kWithout[] = {
      {.name = "b_fails_with_notes", .run = [] { harness::check_eq(1, 2); }}};
  const auto noted =
      run_in_memory(kNoted, {"-Zunstable-options", "--format=junit"}, experimental_context());
  const auto plain =
      run_in_memory(kWithout, {"-Zunstable-options", "--format=junit"}, experimental_context());
  // The match runs from the opening quote of the message to the closing "/>, so a note put before
  // or after the assertion text would break it. Newlines appear as &#10; inside the attribute.
  const std::string message =
      R"(<failure type="assert" message="assertion `left == right` failed&#10;  left: 1&#10; right: 2"/>)";
  EXPECT_NE(noted.out.find(message), std::string::npos) << noted.out;
  EXPECT_NE(plain.out.find(message), std::string::npos) << plain.out;
  // The match stops at the opening quote of time because the duration differs from run to run.
  EXPECT_NE(noted.out.find(R"(<testcase classname="unittests" name="a_passes_with_notes" time=")"),
            std::string::npos);
  EXPECT_EQ(noted.out.find("never shown"), std::string::npos) << noted.out;
}

TEST(FailureNotes, JsonCarriesThemInTheFailedTestsStdout) {
  const auto run =
      run_in_memory(kNoted, {"-Zunstable-options", "--format=json"}, experimental_context());
  // In this raw string \n is a backslash and an n, which is how the JSON output escapes a line
  // end.
  EXPECT_NE(
      normalise(run.out).find(
          R"("stdout":"the test's own output\nfirst: text\nsecond: without a line end\nmade when it failed\n\nthread 'b_fails_with_notes' (TID) failed at)"),
      std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("never shown"), std::string::npos) << run.out;
}

TEST(FailureNotes, WithCaptureOffTheyGoOutWhenTheTestFailsBeforeItsReport) {
  const auto run = run_in_memory(kNoted, {"--no-capture", "--test-threads=1"});
  EXPECT_EQ(run.status, 101);
  // Comparing the whole error stream also proves that the passing test's notes are not in it.
  EXPECT_EQ(normalise(run.err),
            "first: text\nsecond: without a line end\nmade when it failed\n\nthread "
            "'b_fails_with_notes' (TID) failed at harness/test/failure_notes_test.cpp:L:C:\n"
            "assertion `left == right` failed\n  left: 1\n right: 2\nnote: run with "
            "`HOOK_CHAIN_BACKTRACE=1` environment variable to display a backtrace\n");
  EXPECT_EQ(run.out.find("first: text"), std::string::npos) << run.out;
}

// Whatever ends the test, the notes come first; a note that cannot be made says why in one line
// and the notes after it still show.
void fails_by(harness::RunFunction raise) {
  // Three ways for a callable to fail, each with its own reason in the report: a standard
  // exception gives its what() text, a thrown int gives only its type, and a harness failure gives
  // its message.
  harness::note_on_failure([]() -> std::string { throw std::runtime_error("transcript gone"); });
  harness::note_on_failure([]() -> std::string { throw 7; });
  harness::note_on_failure([]() -> std::string { harness::fail("no spool to read"); });
  harness::note_on_failure("still here");
  // Has to come last, since raise leaves by an exception and the notes must be registered by then.
  raise();
}

TEST(FailureNotes, ANoteThatCannotBeMadeSaysWhyAndTheRunGoesOn) {
  constexpr TestDescriptor kRegistry[] = {
      {.name = "check", .run = [] { fails_by([] { harness::check(false, "false"); }); }},
      {.name = "standard_exception",
       .run = [] { fails_by([] { throw std::logic_error("broken"); }); }},
      {.name = "foreign_exception", .run = [] { fails_by([] { throw 42; }); }},
  };
  // Ends inside the report's thread line; the loop below adds the test name and "' (", so a match
  // ties the four notes, in order, to that test's own report.
  const std::string notes =
      "note: a failure note could not be made: transcript gone\n"
      "note: a failure note could not be made: an exception of type int, which carries no "
      "message\n"
      "note: a failure note could not be made: no spool to read\n"
      "still here\n"
      "\nthread '";
  // Tests may run side by side in both modes, so finding the text in one piece also shows that
  // another test's output did not split it.
  for (const char* capture : {"--test-threads=2", "--no-capture"}) {
    SCOPED_TRACE(capture);
    const auto run = run_in_memory(kRegistry, {capture});
    EXPECT_EQ(run.status, 101);
    // Without capture the notes and the failure report go to the error stream; with it they are
    // part of the report on standard output.
    const std::string& shown = std::string(capture) == "--no-capture" ? run.err : run.out;
    for (const char* name : {"check", "standard_exception", "foreign_exception"}) {
      EXPECT_NE(shown.find(notes + name + "' ("), std::string::npos) << name << "\n" << shown;
    }
    EXPECT_NE(run.out.find("test result: FAILED. 0 passed; 3 failed;"), std::string::npos);
  }
}

// A test that fails without raising anything gets its notes before the harness's own note.
TEST(FailureNotes, ComeBeforeTheNoteOfATestThatDidNotFailAsExpected) {
  // The outcome decides, not the exception: should_fail returns normally and counts as failed, so
  // its note is shown, while fails_as_expected raises a failure and counts as passed, so its note
  // is dropped.
  constexpr TestDescriptor kRegistry[] = {
      {.name = "should_fail",
       .expected = harness::Expectation::must_fail,
       .run = [] { harness::note_on_failure("context"); }},
      {.name = "fails_as_expected",
       .expected = harness::Expectation::must_fail,
       .run =
           [] {
             harness::note_on_failure("not wanted");
             harness::fail("expected");
           }},
  };
  const auto run = run_in_memory(kRegistry, {"--show-output"});
  EXPECT_NE(run.out.find("---- should_fail stdout ----\ncontext\nnote: test did not fail as "
                         "expected\n\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("not wanted"), std::string::npos) << run.out;
}

// Notes belong to one test: none reach the next test on the same worker, none cross to a test
// running beside it, and none are kept from a thread the test started.
std::string note_of_my_own(const char* name) {
  // Used both to register a note and to build the expected block, so the two texts cannot drift
  // apart.
  return std::string("note of ") + name;
}
void passes_leaving_a_note() {
  harness::note_on_failure("left behind by a passing test");
}
template <const char* Name>
void fails_with_own_note() {
  harness::note_on_failure(note_of_my_own(Name));
  // The new thread does not belong to the test, so its note is dropped. It is joined before the
  // failure is raised, both to have the attempt made by then and because destroying a joinable
  // std::thread ends the program.
  std::thread([] { harness::note_on_failure("from a thread of its own"); }).join();
  harness::fail(Name);
}
// Named arrays rather than literals, because a string literal cannot be a template argument for a
// const char* parameter.
constexpr char kOne[] = "one";
constexpr char kTwo[] = "two";
constexpr char kThree[] = "three";
constexpr char kFour[] = "four";

TEST(FailureNotes, BelongToTheirOwnTestOnly) {
  constexpr TestDescriptor kRegistry[] = {
      {.name = "a_passes", .run = passes_leaving_a_note},
      {.name = "four", .run = fails_with_own_note<kFour>},
      {.name = "one", .run = fails_with_own_note<kOne>},
      {.name = "three", .run = fails_with_own_note<kThree>},
      {.name = "two", .run = fails_with_own_note<kTwo>},
  };
  // One thread runs the tests one after another on the same worker, which would expose leftovers;
  // four let the failing tests overlap, which would expose notes crossing over.
  for (const char* threads : {"--test-threads=1", "--test-threads=4"}) {
    SCOPED_TRACE(threads);
    const auto run = run_in_memory(kRegistry, {threads});
    EXPECT_EQ(run.out.find("left behind"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("from a thread of its own"), std::string::npos) << run.out;
    for (const char* name : {kOne, kTwo, kThree, kFour}) {
      // For kOne this is "---- one stdout ----", "note of one", an empty line, then "thread 'one'
      // (". A foreign note anywhere between header and thread line would break the match.
      const std::string block = "---- " + std::string(name) + " stdout ----\n" +
                                note_of_my_own(name) + "\n\nthread '" + name + "' (";
      EXPECT_NE(run.out.find(block), std::string::npos) << run.out;
    }
  }
}

TEST(FailureNotes, OutsideATestTheyDoNothing) {
  harness::note_on_failure("nobody's note");
  // If this callable were run here, its exception would reach GoogleTest and fail the test.
  harness::note_on_failure([]() -> std::string { throw std::runtime_error("never called"); });
  // The filter leaves out the failing entry of kNoted, hence status 0 rather than 101.
  const auto run = run_in_memory(kNoted, {"a_passes"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("nobody's note"), std::string::npos) << run.out;
}

}  // namespace
