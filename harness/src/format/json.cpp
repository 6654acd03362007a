#include "format/json.hpp"

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace harness {
namespace {

using Object = nlohmann::ordered_json;

// Compact, every control character escaped. Strings arrive well-formed (text() below); the
// replacing handler only keeps a stray invalid byte from becoming an exception.
void write_line(std::ostream& out, const Object& object) {
  out << object.dump(-1, ' ', false, Object::error_handler_t::replace) << '\n';
}

// Invalid UTF-8 becomes U+FFFD by the same walk as in every other output.
std::string text(std::string_view view) {
  return common::utf8::decode_lossy(view);
}

double seconds(std::chrono::duration<double> duration) {
  // Fractional seconds: 1500 ms gives 1.5.
  return duration.count();
}

}  // namespace

void JsonFormatter::run_started(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object; any
  // other element would turn the whole list into an array.
  Object object{{"type", "suite"}, {"event", "started"}, {"test_count", test_count}};
  // The key is absent, not null, when the order was not shuffled.
  if (shuffle_seed) object["shuffle_seed"] = *shuffle_seed;
  write_line(out_, object);
}

void JsonFormatter::test_started(const TestDescriptor& test) {
  write_line(out_, Object{{"type", "test"}, {"event", "started"}, {"name", text(test.name)}});
}

void JsonFormatter::test_finished(const CompletedTest& result) {
  // The event is added in the switch, so here it follows the name, whereas the started line has it
  // before. Readers should go by key, not by position.
  Object object{{"type", "test"}, {"name", text(result.test->name)}};
  switch (result.outcome) {
    case Outcome::passed:
      object["event"] = "ok";
      break;
    case Outcome::failed:
      object["event"] = "failed";
      // Captured output is written for failures only; a passed test's output is left out whatever
      // show_output says.
      if (!result.captured_output.empty()) object["stdout"] = text(result.captured_output);
      if (result.time_limit_exceeded) object["reason"] = "time limit exceeded";
      break;
    case Outcome::ignored:
      object["event"] = "ignored";
      if (result.test->ignore_note) object["message"] = text(*result.test->ignore_note);
      break;
  }
  // An ignored test gets no exec_time, even with report_time on.
  if (settings_.report_time && result.outcome != Outcome::ignored) {
    object["exec_time"] = seconds(result.duration);
  }
  write_line(out_, object);
}

void JsonFormatter::test_still_running(const TestDescriptor& test, std::chrono::seconds) {
  // Says only that the test is still running, so it is no outcome and does not count as a failure
  // here. The threshold is not written.
  write_line(out_, Object{{"type", "test"}, {"event", "timeout"}, {"name", text(test.name)}});
}

void JsonFormatter::run_finished(const FinishedRun& run) {
  if (run.interrupted) return;  // the lines stand as written: no verdict on a run cut short
  const RunTotals& totals = run.totals;
  write_line(out_, Object{{"type", "suite"},
                          {"event", totals.failed == 0 ? "ok" : "failed"},
                          {"passed", totals.passed},
                          {"failed", totals.failed},
                          {"ignored", totals.ignored},
                          {"measured", totals.measured},
                          {"filtered_out", totals.filtered_out},
                          {"exec_time", seconds(run.elapsed)}});
}

void write_json_listing(std::ostream& out, const Selection& selection) {
  write_line(out, Object{{"type", "suite"}, {"event", "discovery"}});
  std::size_t ignored = 0;
  for (const SelectedTest& entry : selection.tests) {
    const TestDescriptor& test = *entry.test;
    if (test.ignored) ++ignored;
    // ignore_message is present for every test, empty when there is no note, unlike the message
    // key in test_finished(), which is left out.
    write_line(out, Object{{"type", "test"},
                           {"event", "discovered"},
                           {"name", text(test.name)},
                           {"ignore", test.ignored},
                           {"ignore_message", text(test.ignore_note.value_or(""))},
                           {"source_path", text(test.source_file)},
                           {"start_line", test.start_line},
                           {"start_col", test.start_column},
                           {"end_line", test.end_line},
                           {"end_col", test.end_column}});
  }
  // Ignored tests are part of this count: five selected tests of which two are ignored give tests
  // 5, total 5, ignored 2.
  const std::size_t count = selection.tests.size();
  write_line(out, Object{{"type", "suite"},
                         {"event", "completed"},
                         {"tests", count},
                         {"benchmarks", 0},
                         {"total", count},
                         {"ignored", ignored}});
}

}  // namespace harness
