// What one `vek deliver` costs against its floor, a process that opens the spool in WAL mode,
// inserts and commits with synchronous = FULL (deliver_floor.cpp), run side by side in each
// round into spools of their own. Medians of wall-clock and CPU time; then the syncs of each of
// as many deliveries again, counted under the system-call trap. Exit status 0 when the
// wall-clock goal is met and no delivery into the existing spool synced more than twice.
//
//   vek_deliver_bench [--rounds N] [--vek PATH]      (defaults 200 and the bundled vek)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/syscall_supervisor.hpp"
#include "common/syscall_trap.hpp"
#include "vek_test/temp_home.hpp"

namespace {

constexpr double kGoal = 1.3;
constexpr std::size_t kMostSyncs = 2;

// The syncs one run makes: each fsync and fdatasync, traced.
std::size_t syncs_of(const common::child_process::Command& command, std::string_view input) {
  common::syscall_trap::Trap trap;
  common::child_process::Options options;
  options.before_exec = &trap;
  common::child_process::Child child(command, options);
  common::syscall_trap::Plan plan;
  plan.keep_calls = true;
  common::syscall_trap::Supervisor supervisor(trap.take_listener(), plan);
  const common::child_process::Result result = child.finish(input, std::chrono::seconds(30));
  const common::syscall_trap::Outcome outcome = supervisor.finish();
  if (result.exit_code != 0) throw std::runtime_error("a delivery failed: " + result.stderr_bytes);
  return static_cast<std::size_t>(std::count_if(
      outcome.seen.begin(), outcome.seen.end(), [](const common::syscall_trap::Call& call) {
        return call.name == "fsync" || call.name == "fdatasync";
      }));
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

int bench(int rounds, const std::string& vek) {
  const vek_test::TempHome home;
  const auto perch = home.register_agent("bench-agent", "s-bench");
  const vek_test::TempHome floor_home;
  const auto floor_perch = floor_home.register_agent("floor-agent", "s-floor");
  common::child_process::Command deliver = home.vek({"deliver", "bench-agent", "bench-sender"});
  if (!vek.empty()) deliver.executable = vek;
  std::vector<double> floor_wall, floor_cpu, wall, cpu;
  for (int round = -1; round < rounds; ++round) {  // round -1 lays the spools out, untimed
    const std::string body = "message " + std::to_string(round);
    const common::child_process::Command floor{
        DELIVER_FLOOR_PATH, {(floor_perch / "spool.db").string(), body}, {}, {}};
    const auto f = vek_test::run(floor, "");
    const auto d = vek_test::run(deliver, body);
    if (f.exit_code != 0 || d.exit_code != 0)
      throw std::runtime_error("a delivery failed: " + f.stderr_bytes + d.stderr_bytes);
    if (round < 0) continue;
    floor_wall.push_back(std::chrono::duration<double, std::micro>(f.wall_time).count());
    floor_cpu.push_back(static_cast<double>(f.cpu_time.count()));
    wall.push_back(std::chrono::duration<double, std::micro>(d.wall_time).count());
    cpu.push_back(static_cast<double>(d.cpu_time.count()));
  }
  std::size_t most_syncs = 0;
  std::size_t all_syncs = 0;
  const auto unavailable = common::syscall_trap::unavailable();
  if (!unavailable) {
    for (int round = 0; round < rounds; ++round) {
      const std::size_t syncs = syncs_of(deliver, "counted message " + std::to_string(round));
      most_syncs = std::max(most_syncs, syncs);
      all_syncs += syncs;
    }
  }
  const double ratio = median(wall) / median(floor_wall);
  std::printf("rounds: %d (each: floor, deliver)\n", rounds);
  std::printf("%-16s %10s %8s | %10s %8s\n", "case", "wall [us]", "ratio", "cpu [us]", "ratio");
  std::printf("%-16s %10.0f %7.2fx | %10.0f %7.2fx\n", "floor", median(floor_wall), 1.0,
              median(floor_cpu), 1.0);
  std::printf("%-16s %10.0f %7.2fx | %10.0f %7.2fx   goal %.1fx %s\n", "deliver", median(wall),
              ratio, median(cpu), median(cpu) / median(floor_cpu), kGoal,
              ratio <= kGoal ? "met" : "MISSED");
  if (unavailable) {
    std::printf("syncs per delivery: not counted (%s)\n", unavailable->c_str());
  } else {
    std::printf(
        "syncs per delivery into the existing spool, over %d: at most %zu, %.2f on average"
        "   goal at most %zu %s\n",
        rounds, most_syncs, static_cast<double>(all_syncs) / rounds, kMostSyncs,
        most_syncs <= kMostSyncs ? "met" : "MISSED");
  }
  return ratio <= kGoal && most_syncs <= kMostSyncs ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  std::string vek;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--vek" && i + 1 < argc) {
      vek = argv[++i];
    } else {
      std::fprintf(stderr, "usage: vek_deliver_bench [--rounds N] [--vek PATH]\n");
      return 2;
    }
  }
  if (rounds < 1) {
    std::fprintf(stderr, "vek_deliver_bench: --rounds must be at least 1\n");
    return 2;
  }
  try {
    return bench(rounds, vek);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vek_deliver_bench: %s\n", error.what());
    return 1;
  }
}
