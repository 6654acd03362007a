// Runs a synthetic registry through the explicit entry and keeps what it wrote.
#pragma once

#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "harness/run.hpp"
#include "harness/test.hpp"

namespace harness::testing {

// The prefix of the variables as the suite's users see them; a test that wants another sets
// RunContext::variable_prefix itself.
inline constexpr const char* kSuitePrefix = "HOOK_CHAIN_";

struct FinishedProgram {
  int status = -1;
  std::string out;
  std::string err;
};

inline FinishedProgram run_in_memory(std::span<const TestDescriptor> registry,
                                     std::vector<std::string> arguments, RunContext context = {}) {
  std::ostringstream out;
  std::ostringstream err;
  context.args = {"synthetic"};
  context.args.insert(context.args.end(), arguments.begin(), arguments.end());
  context.out = &out;
  context.err = &err;
  if (context.variable_prefix.empty()) context.variable_prefix = kSuitePrefix;
  FinishedProgram finished;
  finished.status = run_tests(registry, context);
  finished.out = out.str();
  finished.err = err.str();
  return finished;
}

// The bootstrap variable that lets -Z unstable-options through.
inline RunContext experimental_context() {
  RunContext context;
  context.env.emplace(std::string(kSuitePrefix) + "BOOTSTRAP", "1");
  return context;
}

// Thread ids and times differ from run to run; everything else in a report must not.
inline std::string normalise(std::string report) {
  static const std::vector<std::pair<std::regex, std::string>> variable_parts = {
      {std::regex(R"( \([0-9]+\) failed)"), " (TID) failed"},
      {std::regex(R"((harness/test/[a-z_]+\.cpp):[0-9]+:[0-9]+)"), "$1:L:C"},
      {std::regex(R"(finished in [0-9]+\.[0-9]{2}s)"), "finished in T"},
      {std::regex(R"(<[0-9]+\.[0-9]{3}s>)"), "<T>"},
      {std::regex(R"("exec_time":[0-9.e+-]+)"), R"("exec_time":T)"},
      {std::regex(R"(time="[0-9]+\.[0-9]{3}")"), R"(time="T")"},
  };
  for (const auto& [pattern, replacement] : variable_parts) {
    report = std::regex_replace(report, pattern, replacement);
  }
  return report;
}

}  // namespace harness::testing
