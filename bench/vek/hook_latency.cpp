// How long the agent host waits on `vek hook-check`, against the start of a program that does
// nothing. The three cases alternate within each round so that load on the machine hits them
// alike; medians and their ratios to the floor are printed, for the wall-clock time (what the
// goals are about) and for the CPU time the child used (which other load on the machine barely
// moves). The exit status is 0 when both wall-clock goals are met.
//
//   vek_hook_bench [--rounds N]      (default 400)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "temp_home.hpp"

namespace {

using child_process::Command;
using child_process::Result;

constexpr double kIdleGoal = 2.0;
constexpr double kOneMessageGoal = 4.0;

struct Samples {
  std::vector<double> wall;  // microseconds from spawn to reaped
  std::vector<double> cpu;   // microseconds of user + system time in the child
};

Result timed_run(const Command& command, std::string_view input, Samples& samples) {
  Result result = vek_test::run(command, input);
  samples.wall.push_back(std::chrono::duration<double, std::micro>(result.wall_time).count());
  samples.cpu.push_back(static_cast<double>(result.cpu_time.count()));
  return result;
}

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[index];
}

void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

int bench(int rounds) {
  const vek_test::TempHome home;
  home.register_agent("bench-agent", "s-bench");
  const std::string input = vek_test::hook_input("s-bench");
  Command noop = home.vek({}, "s-bench");
  noop.executable = NOOP_EXECUTABLE_PATH;
  const Command check = home.vek({"hook-check"}, "s-bench");
  const Command deliver = home.vek({"deliver", "bench-agent", "bench-sender"});

  // Steady state: the session cache is written and the spool exists, as after an agent's first
  // minutes of work.
  require(vek_test::run(deliver, "warm-up").exit_code == 0, "deliver failed");
  require(!vek_test::run(check, input).stdout_bytes.empty(), "warm-up hook-check showed nothing");

  Samples floor, idle, one_message;
  for (int round = 0; round < rounds; ++round) {
    require(timed_run(noop, input, floor).exit_code == 0, "noop failed");

    const Result i = timed_run(check, input, idle);
    require(i.exit_code == 0 && i.stdout_bytes.empty() && i.stderr_bytes.empty(),
            "idle hook-check printed something: " + i.stdout_bytes + i.stderr_bytes);

    const std::string body = "message " + std::to_string(round);
    require(vek_test::run(deliver, body).exit_code == 0, "deliver failed");  // not timed
    const Result m = timed_run(check, input, one_message);
    require(m.exit_code == 0 && m.stdout_bytes.find(body) != std::string::npos,
            "hook-check did not show the message: " + m.stdout_bytes + m.stderr_bytes);
  }

  std::printf("rounds: %d (each: noop, hook-check idle, deliver untimed, hook-check one message)\n",
              rounds);
  std::printf("%-28s %10s %10s %8s %6s %7s | %10s %8s\n", "case", "wall [us]", "p90 [us]", "ratio",
              "goal", "", "cpu [us]", "ratio");
  const double floor_wall = percentile(floor.wall, 0.5);
  const double floor_cpu = percentile(floor.cpu, 0.5);
  const auto row = [&](const char* name, const Samples& samples, double goal) {
    const double wall = percentile(samples.wall, 0.5);
    const double cpu = percentile(samples.cpu, 0.5);
    const bool met = goal <= 0 || wall / floor_wall <= goal;
    std::printf("%-28s %10.0f %10.0f %7.2fx", name, wall, percentile(samples.wall, 0.9),
                wall / floor_wall);
    if (goal > 0) {
      std::printf(" %5.1fx %-7s", goal, met ? "met" : "MISSED");
    } else {
      std::printf(" %6s %7s", "", "");
    }
    std::printf(" | %10.0f %7.2fx\n", cpu, cpu / floor_cpu);
    return met;
  };
  row("noop (floor)", floor, 0);
  const bool idle_met = row("hook-check, nothing waiting", idle, kIdleGoal);
  const bool one_met = row("hook-check, one message", one_message, kOneMessageGoal);
  return idle_met && one_met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 400;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: vek_hook_bench [--rounds N]\n");
      return 2;
    }
  }
  if (rounds < 1) {
    std::fprintf(stderr, "vek_hook_bench: --rounds must be at least 1\n");
    return 2;
  }
  try {
    return bench(rounds);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vek_hook_bench: %s\n", error.what());
    return 1;
  }
}
