#include "format/junit.hpp"

#include <cstdio>

#include "format/xml_text.hpp"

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
  const std::size_t separator = test.name.rfind("::");
  if (separator == std::string_view::npos) return {class_name, test.name};
  class_name += "::";
  class_name += test.name.substr(0, separator);
  return {class_name, test.name.substr(separator + 2)};
}

std::string three_decimals(std::chrono::nanoseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(duration).count());
  return text;
}

void write_test_case(std::ostream& out, const CompletedTest& result) {
  const auto [class_name, name] = class_and_name(*result.test);
  out << "<testcase classname=\"" << xml_escape(class_name) << "\" name=\"" << xml_escape(name)
      << "\" time=\"" << three_decimals(result.duration) << "\"";
  switch (result.outcome) {
    case Outcome::passed:
      out << "/>\n";
      return;
    case Outcome::failed:
      out << "><failure type=\"assert\" message=\"" << xml_escape(result.failure_message) << "\"/>";
      if (!result.captured_output.empty()) {
        out << "<system-out>" << xml_escape(result.captured_output) << "</system-out>";
      }
      out << "</testcase>\n";
      return;
    case Outcome::ignored:
      out << "><skipped";
      if (result.test->ignore_note) {
        out << " message=\"" << xml_escape(*result.test->ignore_note) << "\"";
      }
      out << "/></testcase>\n";
      return;
  }
}

}  // namespace

void JunitFormatter::run_finished(const FinishedRun& run) {
  const RunTotals& totals = run.totals;
  out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       << "<testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\""
       << totals.failed << "\" tests=\"" << run.results.size() << "\" skipped=\"" << totals.ignored
       << "\">\n";
  for (const CompletedTest* result : run.results)
    write_test_case(out_, *result);
  out_ << "<system-out/><system-err/></testsuite></testsuites>\n";
}

}  // namespace harness
