#include "report_reading.hpp"

#include <cstdio>
#include <vector>

namespace faults {
namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// One block of the failures section, after its "---- NAME stdout ----" line: the captured output
// and the line end the report adds. The captured output is the test's failure notes (the
// product's lines in them indented, so none starts a line with "thread '"), an empty line, the
// line naming the failed place, the message and its line end, then (once per run) the backtrace
// note.
std::optional<ReportedFailure> read_failure_block(std::string_view name, std::string_view block,
                                                  std::string& problem) {
  const std::string opening = "\nthread '" + std::string(name) + "' (";
  std::size_t opening_at = 0;
  if (!block.starts_with(opening)) {
    opening_at = block.find("\n" + opening);
    if (opening_at == std::string_view::npos) {
      problem = "block of " + std::string(name) + " does not open with its thread line";
      return std::nullopt;
    }
    ++opening_at;  // the notes keep their last line end
  }
  ReportedFailure failure;
  failure.notes = block.substr(0, opening_at);
  block.remove_prefix(opening_at);
  const std::size_t place_line_end = block.find('\n', 1);
  const std::string_view place_line = block.substr(1, place_line_end - 1);
  const std::size_t at = place_line.find(") failed at ");
  if (at == std::string_view::npos || !place_line.ends_with(':')) {
    problem = "unreadable place line: " + std::string(place_line);
    return std::nullopt;
  }
  const std::size_t location_start = at + std::string_view(") failed at ").size();
  failure.location = place_line.substr(location_start, place_line.size() - 1 - location_start);

  std::string_view rest = block.substr(place_line_end + 1);
  if (!rest.ends_with("\n\n")) {
    problem = "block of " + std::string(name) + " does not end with its message's line end";
    return std::nullopt;
  }
  rest.remove_suffix(1);  // the line end the report adds after the captured output
  const std::size_t last_line = rest.rfind('\n', rest.size() - 2);
  if (last_line != std::string_view::npos &&
      rest.substr(last_line + 1).starts_with("note: run with `")) {
    rest.remove_suffix(rest.size() - last_line - 1);
  }
  rest.remove_suffix(1);  // the message's own line end
  failure.message = std::string(rest);
  return failure;
}

// "test result: ok. 7 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.08s"
std::optional<Summary> read_summary(std::string_view line) {
  if (!line.starts_with("test result: ")) return std::nullopt;
  const std::string text(line);
  Summary summary;
  char verdict[8] = {};
  double seconds = 0;
  int consumed = -1;
  const int fields = std::sscanf(
      text.c_str(),
      "test result: %7[A-Za-z]. %zu passed; %zu failed; %zu ignored; %zu measured; %zu filtered "
      "out; finished in %lfs%n",
      verdict, &summary.passed, &summary.failed, &summary.ignored, &summary.measured,
      &summary.filtered_out, &seconds, &consumed);
  if (fields != 7 || consumed != static_cast<int>(text.size())) return std::nullopt;
  summary.verdict = verdict;
  return summary;
}

}  // namespace

Report read_report(std::string_view text, std::string& problem) {
  problem.clear();
  Report report;
  for (std::string_view line : lines_of(text)) {
    if (std::optional<Summary> summary = read_summary(line)) {
      report.summary = summary;
      continue;
    }
    const std::size_t dots = line.find(" ... ");
    if (line.starts_with("test ") && dots != std::string_view::npos) {
      report.outcomes[std::string(line.substr(5, dots - 5))] = std::string(line.substr(dots + 5));
    }
  }

  constexpr std::string_view heading = "\nfailures:\n";
  const std::size_t first = text.find(heading);
  if (first == std::string_view::npos) return report;
  const std::size_t last = text.rfind(heading);
  if (last == first) {
    problem = "the failures section has one heading";
    return report;
  }
  // The names listed under the second heading, four spaces in.
  std::vector<std::string> names;
  for (std::string_view line : lines_of(text.substr(last + heading.size()))) {
    if (!line.starts_with("    ")) break;
    names.emplace_back(line.substr(4));
  }
  const std::string_view blocks =
      text.substr(first + heading.size(), last - first - heading.size());
  for (const std::string& name : names) {
    const std::string header = "---- " + name + " stdout ----\n";
    const std::size_t start = blocks.find("\n" + header);
    if (start == std::string_view::npos) {
      problem = "no captured output for failed test " + name;
      return report;
    }
    const std::size_t content = start + 1 + header.size();
    std::size_t end = blocks.size();
    for (const std::string& other : names) {
      const std::size_t next = blocks.find("\n---- " + other + " stdout ----\n", content - 1);
      if (next != std::string_view::npos && next >= content) end = std::min(end, next + 1);
    }
    const auto failure = read_failure_block(name, blocks.substr(content, end - content), problem);
    if (!failure) return report;
    report.failures.emplace(name, *failure);
  }
  return report;
}

}  // namespace faults
