// Finding a session's agent among many agents: `hook-check` for a session in the session cache
// (a cached lookup) against one for a session that is not (a first lookup), in a data directory
// of N agents, alternating within each round. Before the rounds, lookups of a session nobody owns
// run until the session index holds every agent, which is what a first lookup is then held to;
// their count and time show what the bounded scan costs. Exit status 0 when a first lookup's
// median is within the goal.
//
//   vek_lookup_bench [--agents N] [--rounds N] [--vek PATH]   (defaults 100000, 100, the bundled
//   vek; another vek without an index is measured with every first lookup a scan)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <common/sqlite.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "vek_test/temp_home.hpp"

namespace {

constexpr double kGoal = 10.0;

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double micros(const common::child_process::Result& result) {
  return std::chrono::duration<double, std::micro>(result.wall_time).count();
}

std::int64_t indexed_sessions(const vek_test::TempHome& home) {
  if (!std::filesystem::exists(home.session_index())) return -1;
  common::sqlite::Connection db(home.session_index(), SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE);
  db.set_busy_timeout(5000);
  auto count = db.prepare("SELECT count(*) FROM sessions");
  return count.step() ? count.column_int64(0) : 0;
}

common::child_process::Result check(const vek_test::TempHome& home, const std::string& vek,
                                    const std::string& session) {
  common::child_process::Command command = home.vek({"hook-check"}, session);
  if (!vek.empty()) command.executable = vek;
  common::child_process::Result result = vek_test::run(command, vek_test::hook_input(session));
  if (result.exit_code != 0) throw std::runtime_error("hook-check failed: " + result.stderr_bytes);
  return result;
}

int bench(int agents, int rounds, const std::string& vek) {
  if (rounds + 1 > agents) throw std::runtime_error("--rounds must be below --agents");
  const vek_test::TempHome home;
  const auto laying = std::chrono::steady_clock::now();
  for (int i = 0; i < agents; ++i)
    home.register_agent("agent-" + std::to_string(i), "s-" + std::to_string(i));
  std::printf("agents: %d (laid in %.1f s)\n", agents,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - laying).count());

  std::vector<double> scans;
  for (int lookup = 0; lookup < 1000; ++lookup) {
    scans.push_back(micros(check(home, vek, "s-nobody")));
    const std::int64_t indexed = indexed_sessions(home);
    if (indexed < 0 || indexed >= agents) break;
  }
  std::printf(
      "lookups of a session nobody owns until every agent is indexed: %zu, median %.0f us"
      " each\n",
      scans.size(), median(scans));

  const std::string cached_session = "s-0";
  check(home, vek, cached_session);  // now in the session cache
  std::vector<double> cached, first;
  for (int round = 0; round < rounds; ++round) {
    cached.push_back(micros(check(home, vek, cached_session)));
    // Each round's session is one no lookup asked for before, spread over the whole directory.
    const int agent = 1 + static_cast<int>(static_cast<long long>(round) * (agents - 1) / rounds);
    first.push_back(micros(check(home, vek, "s-" + std::to_string(agent))));
  }
  const double ratio = median(first) / median(cached);
  std::printf("rounds: %d (each: a cached lookup, a first lookup)\n", rounds);
  std::printf("%-16s %10s %8s\n", "case", "wall [us]", "ratio");
  std::printf("%-16s %10.0f %7.2fx\n", "cached lookup", median(cached), 1.0);
  std::printf("%-16s %10.0f %7.2fx   goal %.0fx %s\n", "first lookup", median(first), ratio, kGoal,
              ratio <= kGoal ? "met" : "MISSED");
  return ratio <= kGoal ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int agents = 100000;
  int rounds = 100;
  std::string vek;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--agents" && i + 1 < argc) {
      agents = std::atoi(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--vek" && i + 1 < argc) {
      vek = argv[++i];
    } else {
      std::fprintf(stderr, "usage: vek_lookup_bench [--agents N] [--rounds N] [--vek PATH]\n");
      return 2;
    }
  }
  if (agents < 2 || rounds < 1) {
    std::fprintf(stderr, "vek_lookup_bench: --agents must be at least 2, --rounds at least 1\n");
    return 2;
  }
  try {
    return bench(agents, rounds, vek);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vek_lookup_bench: %s\n", error.what());
    return 1;
  }
}
