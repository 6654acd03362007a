// The harness entry: takes a fixed registry, reads a command line and runs it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harness/test.hpp"

namespace harness {

using Environment = std::map<std::string, std::string, std::less<>>;

// Runs `registry` with the process's own command line and environment, reporting on the
// process's standard output. Returns when the run succeeded (or printed help or a listing);
// otherwise ends the process itself with status 101. `variable_prefix` goes before the names of
// the environment variables the harness reads ("TEST_THREADS", "NOCAPTURE", "BOOTSTRAP",
// "BACKTRACE"). `suite_help`, when given, is printed by --help after the harness's own text:
// what the suite itself reads (its environment variables), which the harness does not know.
// `before_run`, when given, is called once the command line is read and tests are to run, before
// the report starts: it may write notes on the error stream (what the tests will run against),
// and returning false ends the run with status 101 before any test starts.
using BeforeRun = std::function<bool(std::ostream& err)>;
void run_tests(std::span<const TestDescriptor> registry, std::string_view variable_prefix,
               std::string_view suite_help = {}, BeforeRun before_run = {});

// --ensure-time: a test that runs longer than the limit for its kind fails.
struct TimeLimits {
  std::chrono::milliseconds unit = std::chrono::seconds(1);
  std::chrono::milliseconds integration = std::chrono::seconds(60);
  std::chrono::milliseconds documentation = std::chrono::seconds(1);
};

// The same run with everything explicit, for the harness's own tests. Returns the exit status.
struct RunContext {
  std::vector<std::string> args;  // args[0] is the program path, as main() receives it
  Environment env;
  std::ostream* out = nullptr;   // the report
  std::ostream* err = nullptr;   // refusals and warnings
  bool out_is_terminal = false;  // decides --color auto
  std::chrono::milliseconds slow_test_notice = std::chrono::seconds(60);
  TimeLimits time_limits;
  std::string_view suite_help;  // printed by --help after the harness's own text
  BeforeRun before_run;         // see run_tests() above
  // Goes before the names of the variables the harness reads: PREFIX + "TEST_THREADS" etc.
  std::string variable_prefix;
  // For tests of an interruption at that moment: called once the run's tests are over, before the
  // summary is written.
  std::function<void()> before_summary;
};
int run_tests(std::span<const TestDescriptor> registry, const RunContext& context);

}  // namespace harness
