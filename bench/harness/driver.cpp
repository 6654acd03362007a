// Runs both registry programs several times and prints the harness's cost per test next to
// GoogleTest's. Each program also runs once with a filter that selects nothing, so start-up (and
// building the names) is measured apart from the per-test cost. The report goes either to
// /dev/null, where a write costs next to nothing, or into a pipe that this driver reads to its
// end, as CI reads a test program.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/available_cores.hpp"
#include "common/child_process.hpp"
#include "trivial_test_count.hpp"

namespace {

constexpr int kRepetitions = 11;
constexpr std::size_t kThreadSpawns = 2'000;
constexpr std::size_t kSkipOptions = 60'000;

enum class ReportSink { dev_null, pipe };

// One run with standard error on /dev/null; the wall time from spawn to reap. Into a pipe, the
// report is read to its end, as a reader that keeps up would, and thrown away.
double run_seconds(const std::string& program, std::vector<std::string> arguments,
                   ReportSink sink) {
  common::child_process::Options options;
  options.stdin_stream = common::child_process::Stream::null();
  options.stdout_stream = sink == ReportSink::pipe ? common::child_process::Stream::pipe()
                                                   : common::child_process::Stream::null();
  options.stderr_stream = common::child_process::Stream::null();
  options.capture_limit = 0;
  const common::child_process::Result result = common::child_process::run(
      {program, std::move(arguments), {}, {}}, "", std::chrono::minutes(5), options);
  if (result.exit_code != 0) throw std::runtime_error(program + " did not exit with status 0");
  return std::chrono::duration<double>(result.wall_time).count();
}

double median_seconds(const std::string& program, const std::vector<std::string>& arguments,
                      ReportSink sink) {
  std::vector<double> times;
  for (int repetition = 0; repetition < kRepetitions; ++repetition) {
    times.push_back(run_seconds(program, arguments, sink));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// For comparison: what starting and joining a thread costs, which the harness once paid per
// test and now pays once per worker.
double thread_spawn_microseconds() {
  std::vector<double> times;
  for (int repetition = 0; repetition < kRepetitions; ++repetition) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t index = 0; index < kThreadSpawns; ++index)
      std::thread([] {}).join();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2] / kThreadSpawns * 1e6;
}

struct Measured {
  std::string label;
  double total_seconds;
  double empty_seconds;
  double per_test_microseconds() const {
    return (total_seconds - empty_seconds) / kTrivialTestCount * 1e6;
  }
};

void print_row(const Measured& row, const Measured& gtest) {
  std::printf("%-34s %10.3f %12.3f %12.2f %9.2fx\n", row.label.c_str(), row.total_seconds,
              row.empty_seconds, row.per_test_microseconds(),
              row.per_test_microseconds() / gtest.per_test_microseconds());
}

}  // namespace

int main() try {
  const std::string harness_program = HARNESS_REGISTRY_PATH;
  const std::string gtest_program = GTEST_REGISTRY_PATH;
  std::printf("%zu trivial tests, median of %d runs, start-up subtracted; %zu processors\n",
              kTrivialTestCount, kRepetitions, common::available_cores());
  std::printf("%-34s %10s %12s %12s %10s\n", "runner", "total s", "start-up s", "us per test",
              "vs gtest");
  for (const ReportSink sink : {ReportSink::dev_null, ReportSink::pipe}) {
    const std::string where = sink == ReportSink::pipe ? ", pipe" : ", /dev/null";
    const double harness_empty = median_seconds(harness_program, {"--exact", "none"}, sink);
    const double gtest_empty = median_seconds(gtest_program, {"--gtest_filter=none"}, sink);
    const Measured gtest{"googletest" + where, median_seconds(gtest_program, {}, sink),
                         gtest_empty};
    print_row({"harness, 1 thread" + where,
               median_seconds(harness_program, {"--test-threads", "1"}, sink), harness_empty},
              gtest);
    print_row({"harness, default threads" + where, median_seconds(harness_program, {}, sink),
               harness_empty},
              gtest);
    print_row(gtest, gtest);
  }
  std::printf("%-34s %10s %12s %12.2f\n", "for comparison: spawn+join a thread", "", "",
              thread_spawn_microseconds());
  // Option parsing alone: a filter that selects nothing, behind many --skip options (each was
  // once checked against all before it).
  std::vector<std::string> skips = {"--exact", "none"};
  for (std::size_t index = 0; index < kSkipOptions; ++index)
    skips.push_back("--skip=s" + std::to_string(index));
  const double empty = median_seconds(harness_program, {"--exact", "none"}, ReportSink::dev_null);
  const double skipped = median_seconds(harness_program, skips, ReportSink::dev_null);
  std::printf("%zu --skip options parsed in %.3f s over start-up\n", kSkipOptions, skipped - empty);
  return 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "harness_bench: %s\n", error.what());
  return 1;
}
