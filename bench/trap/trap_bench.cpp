// Runs per second of a small program, trapped and not: the floor is the same program started
// without the trap. Two workloads: file changes (every call of it trapped, answered by the
// supervisor), and untrapped calls only (opens to read, reads, stats), where the filter alone
// stands between the program and the kernel. Iterations alternate between the modes; medians.
//
// Usage: trap_bench [ITERATIONS]   (default 15, 20 runs each)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/durable_files.hpp"
#include "common/syscall_supervisor.hpp"
#include "common/syscall_trap.hpp"
#include "common/testing/scratch_directory.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One timing sample covers this many consecutive runs, so a rate is an average over 20 process
// starts rather than a reading of one.
constexpr int runs_per_sample = 20;

// `durable` is `trapped` plus a DurableFiles handed to the supervisor; `floor` uses neither trap
// nor supervisor.
enum class Mode { floor, trapped, durable };

// Throws on a nonzero exit in every mode, so a failed run never enters a sample. `durable` is read
// only in Mode::durable and may be null in the others.
void run_once(const std::vector<std::string>& arguments, Mode mode, common::DurableFiles* durable) {
  const common::child_process::Command command{TRAP_TARGET, arguments, {}, {}};
  if (mode == Mode::floor) {
    if (common::child_process::run(command, "", 30s).exit_code != 0)
      throw std::runtime_error("run failed");
    return;
  }
  // The options keep a pointer to the trap, so it is declared before the child and outlives it.
  // The listener can be taken only once the child has been started with the trap.
  common::syscall_trap::Trap trap;
  common::child_process::Options options;
  options.before_exec = &trap;
  common::child_process::Child child(command, options);
  // Has to exist before the child is waited for: a trapped call gets its answer from here, and
  // without one the program would hang in its first such call.
  common::syscall_trap::Supervisor supervisor(trap.take_listener(), {},
                                              mode == Mode::durable ? durable : nullptr);
  const common::child_process::Result result = child.finish("", 30s);
  // Collected after the child has ended. Supervisor errors fail the run even when the program
  // itself exited 0.
  const common::syscall_trap::Outcome outcome = supervisor.finish();
  if (result.exit_code != 0 || !outcome.errors.empty()) throw std::runtime_error("run failed");
}

// The clock spans whole runs: process start, the program's work and, when trapped, setting up and
// finishing the supervisor. 20 runs in 0.05 s give 400 runs/s.
double runs_per_second(const std::vector<std::string>& arguments, Mode mode,
                       common::DurableFiles* durable) {
  const auto start = Clock::now();
  for (int run = 0; run < runs_per_sample; ++run)
    run_once(arguments, mode, durable);
  return runs_per_sample / std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so the caller's samples keep their order. Needs at least one sample; 15 samples
// yield index 7, and an even count yields the upper of the middle two.
double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int iterations = argc > 1 ? std::stoi(argv[1]) : 15;
    if (iterations < 1) throw std::runtime_error("ITERATIONS must be positive");
    // Status 2 tells a machine that cannot trap from a failed benchmark, which returns 1.
    if (const auto reason = common::syscall_trap::unavailable()) {
      std::fprintf(stderr, "trap_bench: %s\n", reason->c_str());
      return 2;
    }
    const common::testing::ScratchDirectory scratch("trap-bench");
    const fs::path home = scratch.path() / "home";
    fs::create_directories(home);
    fs::create_directory(scratch.path() / "shadow");
    const auto at = [&](const char* name) { return (home / name).string(); };
    // About what a deliver does: a few files written, one synced, one renamed into place.
    const std::vector<std::string> changes = {
        "create:" + at("a") + ":message",   "sync:" + at("log") + ":frame",
        "create:" + at("tmp") + ":message", "rename:" + at("tmp") + ":" + at("final"),
        "append:" + at("a") + ":more",      "unlink:" + at("final")};
    // Reads the file `a` that the changes above create and never unlink, so a changes run has to
    // come first, as it does in each iteration.
    const std::vector<std::string> reads = {"read:" + at("a"), "read:" + at("a")};
    // Built once, outside the timed runs, and shared by all the durable samples.
    common::DurableFiles durable(home, scratch.path() / "shadow");

    std::vector<double> floor, trapped, with_durable, reads_floor, reads_trapped;
    for (int i = 0; i < iterations; ++i) {
      floor.push_back(runs_per_second(changes, Mode::floor, nullptr));
      trapped.push_back(runs_per_second(changes, Mode::trapped, nullptr));
      with_durable.push_back(runs_per_second(changes, Mode::durable, &durable));
      reads_floor.push_back(runs_per_second(reads, Mode::floor, nullptr));
      reads_trapped.push_back(runs_per_second(reads, Mode::trapped, nullptr));
    }
    // Each workload is divided by its own floor: 300 runs/s against a floor of 400 prints 0.75,
    // and 1.00 would mean the trap costs nothing.
    const double floor_rate = median(floor);
    const double reads_floor_rate = median(reads_floor);
    std::printf("system call trap against its floor: %d iterations of %d runs, medians\n",
                iterations, runs_per_sample);
    std::printf("  file changes (12 trapped calls a run), untrapped   %8.0f runs/s\n", floor_rate);
    std::printf("  the same, trapped                                  %8.0f runs/s  %.2f\n",
                median(trapped), median(trapped) / floor_rate);
    std::printf("  the same, trapped, syncs recorded for power cuts   %8.0f runs/s  %.2f\n",
                median(with_durable), median(with_durable) / floor_rate);
    std::printf("  untrapped calls only (~4000 a run), untrapped      %8.0f runs/s\n",
                reads_floor_rate);
    std::printf("  the same, trapped                                  %8.0f runs/s  %.2f\n",
                median(reads_trapped), median(reads_trapped) / reads_floor_rate);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "trap_bench: %s\n", error.what());
    return 1;
  }
}
