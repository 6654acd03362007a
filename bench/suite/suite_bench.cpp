// The suite against its floor, side by side in one run. The floor is the nine product runs of the
// seven scenarios replayed one after another on homes laid out beforehand; the suite adds its
// fixtures, checks and harness but runs its scenarios in parallel. Iterations alternate between
// the three so that drift in the machine's load touches all of them alike; medians are reported.
//
// Usage: suite_bench [ITERATIONS]   (default 21)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/available_cores.hpp"
#include "common/child_process.hpp"
#include "floor_runs.hpp"
#include "support/fixture_error.hpp"

namespace suite_bench {
namespace {

using Duration = std::chrono::nanoseconds;

Duration run_suite(const std::vector<std::string>& args) {
  const common::child_process::Command suite{SUITE_EXECUTABLE, args, {}, {}};
  const auto start = std::chrono::steady_clock::now();
  const common::child_process::Result output =
      common::child_process::run(suite, "", std::chrono::minutes(2));
  const Duration elapsed = std::chrono::steady_clock::now() - start;
  if (output.exit_code != 0) {
    throw std::runtime_error("the suite did not pass:\n" + output.stdout_bytes +
                             output.stderr_bytes);
  }
  return elapsed;
}

double median_ms(std::vector<Duration> samples) {
  std::sort(samples.begin(), samples.end());
  const Duration middle = samples[samples.size() / 2];
  return std::chrono::duration<double, std::milli>(middle).count();
}

// The largest resident set of any process this one has waited for, directly or through them.
double peak_child_rss_mib() {
  rusage usage{};
  if (getrusage(RUSAGE_CHILDREN, &usage) != 0) throw std::runtime_error("getrusage failed");
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int bench_main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::stoi(argv[1]) : 21;
  if (iterations < 1) throw std::runtime_error("ITERATIONS must be positive");

  // A passing run first, alone, so that the peak below belongs to the suite and its products.
  run_suite({});
  const double suite_peak_mib = peak_child_rss_mib();
  PreparedFloor::prepare().replay();  // warm the product's pages too

  std::vector<Duration> floor, parallel, sequential;
  for (int i = 0; i < iterations; ++i) {
    {
      const PreparedFloor prepared = PreparedFloor::prepare();
      floor.push_back(prepared.replay());
    }
    parallel.push_back(run_suite({}));
    sequential.push_back(run_suite({"--test-threads", "1"}));
  }

  const double floor_ms = median_ms(floor);
  const double parallel_ms = median_ms(parallel);
  const double sequential_ms = median_ms(sequential);
  std::printf("suite against its floor: %d iterations, medians, %zu processors\n", iterations,
              common::available_cores());
  std::printf("  floor: 9 product runs, one after another   %8.2f ms\n", floor_ms);
  std::printf(
      "  suite, default threads                    %8.2f ms   %.2fx floor (goal <= 0.80x)\n",
      parallel_ms, parallel_ms / floor_ms);
  std::printf(
      "  suite, --test-threads 1                   %8.2f ms   %.2fx floor (goal <= 1.30x)\n",
      sequential_ms, sequential_ms / floor_ms);
  std::printf(
      "  peak RSS of a passing run                 %8.2f MiB  (goal <= 4 MiB; largest "
      "process: the suite or one of its products)\n",
      suite_peak_mib);
  return 0;
}

}  // namespace
}  // namespace suite_bench

int main(int argc, char** argv) {
  try {
    return suite_bench::bench_main(argc, argv);
  } catch (const support::FixtureError& failure) {
    std::cerr << "suite_bench: " << failure.message() << '\n';
  } catch (const std::exception& error) {
    std::cerr << "suite_bench: " << error.what() << '\n';
  }
  return 1;
}
