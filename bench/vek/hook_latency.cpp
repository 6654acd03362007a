// How long the agent host waits on `vek hook-check`, against the start of a program that does
// nothing. The three cases alternate within each round so that load on the machine hits them
// alike; medians and their ratios to the floor are printed, for the wall-clock time (what the
// goals are about) and for the CPU time the child used (which other load on the machine barely
// moves). The exit status is 0 when the wall-clock goals are met.
//
// With --history N a fourth case runs alongside: a check with one message in a spool that also
// keeps N delivered messages (as written by another tool, so none is ever removed), whose goal is
// to cost at most 3 times the one message without them.
//
//   vek_hook_bench [--rounds N] [--history N] [--vek PATH]   (defaults 400, 0, the bundled vek)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>
#include <common/sqlite.hpp>

#include "vek_test/spool_rows.hpp"
#include "vek_test/temp_home.hpp"

namespace {

using common::child_process::Command;
using common::child_process::Result;

constexpr double kIdleGoal = 1.1;
constexpr double kOneMessageGoal = 1.5;
constexpr double kHistoryGoal = 3.0;  // against the one message without history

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

// Lays `rows` delivered messages into the agent's spool in one transaction.
void lay_history(const std::filesystem::path& perch, std::int64_t rows) {
  vek_test::seed_spool(perch, {});
  common::sqlite::Connection db(perch / "spool.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE);
  db.execute("BEGIN");
  db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(rows) +
             ") INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered)"
             " SELECT 'old-sender', 'delivered long ago, number ' || i, 0, 0, 1 FROM n");
  db.execute("COMMIT");
  db.close();
}

int bench(int rounds, std::int64_t history, const std::string& vek) {
  const vek_test::TempHome home;
  home.register_agent("bench-agent", "s-bench");
  const vek_test::TempHome old_home;
  if (history > 0) lay_history(old_home.register_agent("bench-agent", "s-bench"), history);
  Command old_check = old_home.vek({"hook-check"}, "s-bench");
  Command old_deliver = old_home.vek({"deliver", "bench-agent", "bench-sender"});
  const std::string input = vek_test::hook_input("s-bench");
  Command noop = home.vek({}, "s-bench");
  noop.executable = NOOP_EXECUTABLE_PATH;
  Command check = home.vek({"hook-check"}, "s-bench");
  Command deliver = home.vek({"deliver", "bench-agent", "bench-sender"});
  if (!vek.empty())
    check.executable = deliver.executable = old_check.executable = old_deliver.executable = vek;

  // Steady state: the session cache is written and the spool exists, as after an agent's first
  // minutes of work.
  require(vek_test::run(deliver, "warm-up").exit_code == 0, "deliver failed");
  require(!vek_test::run(check, input).stdout_bytes.empty(), "warm-up hook-check showed nothing");
  if (history > 0) {
    require(vek_test::run(old_deliver, "warm-up").exit_code == 0, "deliver failed");
    require(!vek_test::run(old_check, input).stdout_bytes.empty(),
            "warm-up hook-check showed nothing");
  }

  Samples floor, idle, one_message, with_history;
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

    if (history > 0) {
      require(vek_test::run(old_deliver, body).exit_code == 0, "deliver failed");  // not timed
      const Result h = timed_run(old_check, input, with_history);
      require(h.exit_code == 0 && h.stdout_bytes.find(body) != std::string::npos,
              "hook-check did not show the message: " + h.stdout_bytes + h.stderr_bytes);
    }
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
  bool history_met = true;
  if (history > 0) {
    const std::string name = "  with " + std::to_string(history) + " delivered";
    row(name.c_str(), with_history, 0);
    const double ratio = percentile(with_history.wall, 0.5) / percentile(one_message.wall, 0.5);
    history_met = ratio <= kHistoryGoal;
    std::printf("%-28s %29.2fx %5.1fx %-7s\n", "  against one message", ratio, kHistoryGoal,
                history_met ? "met" : "MISSED");
  }
  return idle_met && one_met && history_met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 400;
  long long history = 0;
  std::string vek;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--history" && i + 1 < argc) {
      history = std::atoll(argv[++i]);
    } else if (arg == "--vek" && i + 1 < argc) {
      vek = argv[++i];
    } else {
      std::fprintf(stderr, "usage: vek_hook_bench [--rounds N] [--history N] [--vek PATH]\n");
      return 2;
    }
  }
  if (history < 0) {
    std::fprintf(stderr, "vek_hook_bench: --history must not be negative\n");
    return 2;
  }
  if (rounds < 1) {
    std::fprintf(stderr, "vek_hook_bench: --rounds must be at least 1\n");
    return 2;
  }
  try {
    return bench(rounds, history, vek);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vek_hook_bench: %s\n", error.what());
    return 1;
  }
}
