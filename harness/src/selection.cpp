// Which registered tests a run covers, and which of them it actually runs.
#include <algorithm>

#include "options.hpp"

namespace harness {
namespace {

bool matches(std::string_view name, std::string_view pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

bool matches_any(std::string_view name, const std::vector<std::string>& patterns, bool exact) {
  return std::ranges::any_of(
      patterns, [&](const std::string& pattern) { return matches(name, pattern, exact); });
}

bool expects_failure(const TestDescriptor& test) {
  return test.expected == Expectation::must_fail ||
         test.expected == Expectation::must_fail_with_text;
}

}  // namespace

Selection select_tests(std::span<const TestDescriptor> registry, const Options& options) {
  Selection selection;
  // The harness registers no benchmarks: a run of benchmarks alone leaves every test out.
  const bool benchmarks_only = options.bench && !options.test;
  for (const auto& test : registry) {
    if (!options.filters.empty() && !matches_any(test.name, options.filters, options.exact)) {
      continue;
    }
    if (matches_any(test.name, options.skip, options.exact)) continue;
    if (options.run_ignored == RunIgnored::only && !test.ignored) continue;
    if (options.exclude_should_panic && expects_failure(test)) continue;
    if (benchmarks_only) continue;
    const bool run = !test.ignored || options.run_ignored != RunIgnored::no;
    selection.tests.push_back({&test, run});
  }
  selection.filtered_out = registry.size() - selection.tests.size();
  return selection;
}

}  // namespace harness
