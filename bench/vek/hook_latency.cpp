// How long the agent host waits on `vek hook-check`, against the start of a program that does
// nothing. The three cases alternate within each round so that load on the machine hits them
// alike; medians and their ratios to the floor are printed.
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

#include "child_process.hpp"
#include "temp_home.hpp"

namespace {

using vek_test::Command;
using vek_test::Finished;

constexpr double kIdleGoal = 2.0;
constexpr double kOneMessageGoal = 4.0;

struct Timed {
  double microseconds;
  Finished result;
};

Timed time_run(const Command& command, std::string_view input) {
  const auto start = std::chrono::steady_clock::now();
  Finished result = vek_test::run(command, input);
  const auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::micro>(end - start).count(), std::move(result)};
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
  require(!vek_test::run(check, input).out.empty(), "warm-up hook-check showed nothing");

  std::vector<double> floor, idle, one_message;
  for (int round = 0; round < rounds; ++round) {
    const Timed n = time_run(noop, input);
    require(n.result.exit_code == 0, "noop failed");
    floor.push_back(n.microseconds);

    const Timed i = time_run(check, input);
    require(i.result.exit_code == 0 && i.result.out.empty() && i.result.err.empty(),
            "idle hook-check printed something: " + i.result.out + i.result.err);
    idle.push_back(i.microseconds);

    const std::string body = "message " + std::to_string(round);
    require(vek_test::run(deliver, body).exit_code == 0, "deliver failed");  // not timed
    const Timed m = time_run(check, input);
    require(m.result.exit_code == 0 && m.result.out.find(body) != std::string::npos,
            "hook-check did not show the message: " + m.result.out + m.result.err);
    one_message.push_back(m.microseconds);
  }

  const double floor_median = percentile(floor, 0.5);
  std::printf("rounds: %d (each: noop, hook-check idle, deliver untimed, hook-check one message)\n",
              rounds);
  std::printf("%-28s %12s %12s %10s %8s\n", "case", "median [us]", "p90 [us]", "ratio", "goal");
  const auto row = [&](const char* name, const std::vector<double>& samples, double goal) {
    const double ratio = percentile(samples, 0.5) / floor_median;
    std::printf("%-28s %12.0f %12.0f %9.2fx", name, percentile(samples, 0.5),
                percentile(samples, 0.9), ratio);
    if (goal > 0) std::printf(" %7.1fx %s", goal, ratio <= goal ? "met" : "MISSED");
    std::printf("\n");
    return goal <= 0 || ratio <= goal;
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
