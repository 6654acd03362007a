#include "format/junit.hpp"

#include <cstdio>

#include <string>

#include "format/xml_element.hpp"

namespace harness {
namespace {

std::string_view kind_word(TestKind kind) {
  switch (kind) {
    case TestKind::unit:
      return "unittests";
    case TestKind::integration:
      return "integration";
    case TestKind::documentation:
      return "doctest";
  }
  return "unknown";
}

// CI tools group test cases by class: the test's kind plus its module path ("a::b::t" ->
// "integration::a::b" and "t").
std::pair<std::string, std::string_view> class_and_name(const TestDescriptor& test) {
  std::string class_name(kind_word(test.kind));
  // The last separator decides: in "a::b::t" it is at 4, so the class takes "a::b" and the name
  // starts at 6. The returned name is only a view, so the text behind it must outlive the pair.
  const std::size_t separator = test.name.rfind("::");
  if (separator == std::string_view::npos) return {class_name, test.name};
  class_name += "::";
  class_name += test.name.substr(0, separator);
  return {class_name, test.name.substr(separator + 2)};
}

// Seconds, rounded: 1,234,567,890 ns gives "1.235".
std::string three_decimals(std::chrono::nanoseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(duration).count());
  return text;
}

void write_test_case(XmlElement& suite, const CompletedTest& result) {
  const auto [class_name, name] = class_and_name(*result.test);
  XmlElement test_case = suite.child("testcase");
  test_case.attribute("classname", class_name)
      .attribute("name", name)
      .attribute("time", three_decimals(result.duration));
  switch (result.outcome) {
    case Outcome::passed:
      return;
    case Outcome::failed:
      // The unnamed failure element closes at the end of this statement, so system-out follows it
      // as a sibling instead of landing inside it.
      test_case.child("failure")
          .attribute("type", "assert")
          .attribute("message", result.failure_message);
      if (!result.captured_output.empty()) {
        test_case.child("system-out").text(result.captured_output);
      }
      return;
    case Outcome::ignored: {
      XmlElement skipped = test_case.child("skipped");
      if (result.test->ignore_note) skipped.attribute("message", *result.test->ignore_note);
      return;
    }
  }
}

// A test the interruption cut short (or kept from starting): a failure, since it did not pass.
void write_unfinished_case(XmlElement& suite, const TestDescriptor& test) {
  const auto [class_name, name] = class_and_name(test);
  XmlElement test_case = suite.child("testcase");
  test_case.attribute("classname", class_name).attribute("name", name).attribute("time", "0.000");
  test_case.child("failure")
      .attribute("type", "assert")
      .attribute("message", "not finished: the run was interrupted");
}

}  // namespace

void JunitFormatter::run_finished(const FinishedRun& run) {
  const RunTotals& totals = run.totals;
  out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  {
    XmlElement suites(out_, "testsuites");
    XmlElement suite = suites.child("testsuite");
    suite.attribute("name", "test")
        .attribute("package", "test")
        .attribute("id", "0")
        .attribute("errors", "0")
        .attribute("failures", std::to_string(totals.failed + run.unfinished.size()))
        .attribute("tests", std::to_string(run.results.size() + run.unfinished.size()))
        .attribute("skipped", std::to_string(totals.ignored))
        .line_end();
    for (const CompletedTest* result : run.results) {
      write_test_case(suite, *result);
      suite.line_end();
    }
    for (const TestDescriptor* test : run.unfinished) {
      write_unfinished_case(suite, *test);
      suite.line_end();
    }
    (void)suite.child("system-out");
    (void)suite.child("system-err");
  }
  out_ << '\n';
}

}  // namespace harness
