#include "run_one_test.hpp"

#include <cxxabi.h>

#include <exception>
#include <new>
#include <string_view>
#include <typeinfo>

#include "backtrace.hpp"
#include "capture.hpp"
#include "failure_notes.hpp"
#include "failure_translators.hpp"
#include "harness/check.hpp"
#include "test_context.hpp"

namespace harness {
namespace {

// A distribution build maps the source tree to "." (dpkg's -ffile-prefix-map), which would make
// "tests/x.cpp" read "./tests/x.cpp": the same place, reported one way in every build.
std::string source_position(const std::source_location& where) {
  std::string_view file = where.file_name();
  while (file.starts_with("./"))
    file.remove_prefix(2);
  return std::string(file) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

std::optional<RaisedFailure> call_run_function(const TestDescriptor& test) {
  try {
    if (test.run == nullptr)
      return RaisedFailure{"before it started", "the test has no run function", {}};
    test.run();
    return std::nullopt;
  } catch (const Failure& failure) {
    return RaisedFailure{"at " + source_position(failure.where()), failure.message(),
                         failure.backtrace()};
  } catch (const std::exception& error) {
    return RaisedFailure{"with exception " + readable_type_name(typeid(error)), error.what(), {}};
  } catch (...) {
    if (std::optional<TranslatedFailure> failure = translate_current_exception()) {
      return RaisedFailure{"at " + source_position(failure->where), std::move(failure->message),
                           std::move(failure->backtrace)};
    }
    const std::type_info* type = abi::__cxa_current_exception_type();
    const std::string type_name = type != nullptr ? readable_type_name(*type) : "of unknown type";
    return RaisedFailure{"with exception " + type_name,
                         "an exception that is not a std::exception carries no message",
                         {}};
  }
}

// Three decimals, so 1.5 seconds becomes "1.500s". snprintf cuts the text to the buffer and does
// not write past it.
std::string seconds_text(std::chrono::nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", seconds);
  return text;
}

// A failure that the test did not raise itself; `note` is the harness's line for its output.
void fail_with_note(CompletedTest& result, std::string& harness_notes, std::string note) {
  // The note is copied into the harness's text before it is moved into the failure message; the
  // other way round, the text would come out without it.
  result.outcome = Outcome::failed;
  harness_notes += "note: " + note + "\n";
  result.failure_message = std::move(note);
}

// Expected-to-fail tests pass by failing; the others by returning.
void judge(CompletedTest& result, std::string& harness_notes, const TestDescriptor& test,
           const std::optional<RaisedFailure>& raised) {
  // The outcome is written only when the test broke its expectation. A test that was meant to fail
  // and did so keeps the outcome it came in with, and no failure message is set.
  switch (test.expected) {
    case Expectation::must_pass:
      if (raised) {
        result.outcome = Outcome::failed;
        result.failure_message = raised->message;
      }
      return;
    case Expectation::must_fail:
      if (!raised) fail_with_note(result, harness_notes, "test did not fail as expected");
      return;
    case Expectation::must_fail_with_text:
      if (!raised) {
        fail_with_note(result, harness_notes, "test did not fail as expected");
      } else if (raised->message.find(test.expected_text) == std::string::npos) {
        fail_with_note(result, harness_notes,
                       "failure message did not contain the expected text\n      message: `" +
                           raised->message + "`\nexpected text: `" +
                           std::string(test.expected_text) + "`");
      }
      return;
  }
}

}  // namespace

CompletedTest run_one_test(const TestDescriptor& test, const SingleRunSettings& settings,
                           FailureReporter& reporter) {
  CompletedTest result;
  result.test = &test;
  // Optional so that capture can be left out and, when on, ended at a chosen point below. It is
  // given the result's own output string, so the result must stay in place while it lasts.
  std::optional<CaptureScope> capture;
  if (settings.capture) capture.emplace(result.captured_output);

  // Declared before the notes: a note may read what the suite attached to the context.
  TestContext context;
  std::vector<FailureNote> notes;
  const auto start = std::chrono::steady_clock::now();
  // The lambda limits both scopes to the call itself, so they have ended before the verdict and
  // before the notes are rendered, while the context and the notes themselves live on.
  const std::optional<RaisedFailure> raised = [&] {
    const CurrentTestScope context_scope(context);
    const FailureNotesScope notes_scope(notes);
    return call_run_function(test);
  }();
  result.duration = std::chrono::steady_clock::now() - start;

  std::string harness_notes;
  judge(result, harness_notes, test, raised);
  // Checked after the test has returned, so a slow test is not cut short. Only a test that would
  // otherwise pass is affected, and hitting the limit exactly still passes: with a limit of 2
  // seconds, a run of 2.5 fails with "test ran for 2.500s, over its time limit of 2.000s".
  if (result.outcome == Outcome::passed && settings.time_limit &&
      result.duration > *settings.time_limit) {
    result.time_limit_exceeded = true;
    fail_with_note(result, harness_notes,
                   "test ran for " + seconds_text(result.duration) + ", over its time limit of " +
                       seconds_text(*settings.time_limit));
  }

  // The test's notes go just before whatever reports its failure; a passing test drops them.
  // Out of memory for them, the failure is still reported, with a line that says what is missing.
  std::string test_notes;
  try {
    if (result.outcome == Outcome::failed) test_notes = render_failure_notes(notes);
    notes.clear();
    // Depends on whether something was thrown, not on the outcome, so an expected failure is
    // reported too, with empty notes. With nothing thrown there is nothing to report, and the
    // notes join the output directly.
    if (raised) {
      reporter.report(test.name, *raised, test_notes);
    } else {
      result.captured_output += test_notes;
    }
  } catch (const std::bad_alloc&) {
    // Gives memory back before trying again. clear() alone keeps the string's buffer, so
    // shrink_to_fit() asks for that to be released as well.
    notes.clear();
    test_notes.clear();
    test_notes.shrink_to_fit();
    const std::string missing = "note: the failure notes could not be shown: out of memory\n";
    if (raised) {
      reporter.report(test.name, *raised, missing);
    } else {
      result.captured_output += missing;
    }
  }
  // Ends capture before the harness's notes are added, which puts them after the test's own output
  // and notes. It also ends before the return; left to its destructor, it would end only after the
  // returned value had been set up.
  capture.reset();
  result.captured_output += harness_notes;
  return result;
}

}  // namespace harness
