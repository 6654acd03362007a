// hook-check under contention: SENDERS processes delivering to one agent without pause beside
// HOOKS hook-check loops, nothing killed or paused, for SECONDS; before that the hook loops
// alone for a quarter of the time, the idle case. Each hook loop starts the empty, wholly static
// program `noop` after each check, with the same input: its times under the same load are the
// floor, what starting any process costs there. Prints hook-check's p50 and p99 in both, the
// floor's, the deliveries refused, the checks that reported a problem, and the messages that
// completed checks showed more than once. Exit status 0 when none was refused or repeated and
// the p99 under load is within 2x the idle p99.
//
//   vek_contention_bench [--senders N] [--hooks N] [--seconds S] [--vek PATH]
//                                                  (defaults 96, 4, 20 and the bundled vek)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vek_test/drain_checks.hpp"
#include "vek_test/temp_home.hpp"

namespace {

using namespace std::chrono_literals;

constexpr double kGoal = 2.0;

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

struct Tally {
  std::mutex mutex;
  std::vector<double> check_ms;
  std::vector<double> noop_ms;
  std::map<std::string, int> shown;
  long refused = 0;
  long delivered = 0;
  long complaints = 0;
  std::string first_complaint;
};

void hook_loop(const vek_test::TempHome& home, const std::string& vek,
               const std::atomic<bool>& stop, Tally& tally) {
  common::child_process::Command check = home.vek({"hook-check"}, "s-crowd");
  if (!vek.empty()) check.executable = vek;
  common::child_process::Command noop = home.vek({}, "s-crowd");
  noop.executable = NOOP_EXECUTABLE_PATH;
  const std::string input = vek_test::hook_input("s-crowd");
  const auto ms = [](const vek_test::Result& result) {
    return std::chrono::duration<double, std::milli>(result.wall_time).count();
  };
  while (!stop) {
    const auto floor = vek_test::run(noop, input);
    const auto result = vek_test::run(check, input);
    const std::multiset<std::string> bodies = vek_test::shown_bodies(result.stdout_bytes);
    const std::lock_guard lock(tally.mutex);
    tally.noop_ms.push_back(ms(floor));
    tally.check_ms.push_back(ms(result));
    if (result.exit_code != 0 || !result.stderr_bytes.empty()) {
      if (tally.complaints++ == 0) tally.first_complaint = result.stderr_bytes;
    }
    for (const std::string& body : bodies)
      ++tally.shown[body];
  }
}

void sender_loop(const vek_test::TempHome& home, const std::string& vek, int sender,
                 const std::atomic<bool>& stop, Tally& tally) {
  common::child_process::Command deliver = home.vek({"deliver", "crowded-agent", "sender"});
  if (!vek.empty()) deliver.executable = vek;
  for (long i = 0; !stop; ++i) {
    const auto result =
        vek_test::run(deliver, "sender " + std::to_string(sender) + " #" + std::to_string(i));
    const std::lock_guard lock(tally.mutex);
    ++(result.exit_code == 0 ? tally.delivered : tally.refused);
  }
}

// Runs `hooks` hook loops, and `senders` sender loops beside them, for `duration`.
void phase(const vek_test::TempHome& home, const std::string& vek, int senders, int hooks,
           std::chrono::milliseconds duration, Tally& tally) {
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < hooks; ++i)
    threads.emplace_back([&] { hook_loop(home, vek, stop, tally); });
  for (int i = 0; i < senders; ++i)
    threads.emplace_back([&, i] { sender_loop(home, vek, i, stop, tally); });
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& thread : threads)
    thread.join();
}

int bench(int senders, int hooks, int seconds, const std::string& vek) {
  const vek_test::TempHome home;
  home.register_agent("crowded-agent", "s-crowd");
  Tally idle;
  phase(home, vek, 0, hooks, std::chrono::milliseconds(seconds * 250), idle);
  Tally load;
  phase(home, vek, senders, hooks, std::chrono::seconds(seconds), load);
  // Drains what is left, so that every delivered message counts.
  common::child_process::Command check = home.vek({"hook-check"}, "s-crowd");
  if (!vek.empty()) check.executable = vek;
  for (int i = 0; i < 1000; ++i) {
    const auto result = vek_test::run(check, vek_test::hook_input("s-crowd"));
    if (result.stdout_bytes.empty()) break;
    for (const std::string& body : vek_test::shown_bodies(result.stdout_bytes))
      ++load.shown[body];
  }
  long repeated = 0;
  for (const auto& [body, times] : load.shown)
    repeated += times > 1 ? 1 : 0;
  const double idle_p99 = percentile(idle.check_ms, 0.99);
  const double load_p99 = percentile(load.check_ms, 0.99);
  const double floor_idle_p99 = percentile(idle.noop_ms, 0.99);
  const double floor_load_p99 = percentile(load.noop_ms, 0.99);
  const bool met = load.refused == 0 && repeated == 0 && load_p99 <= kGoal * idle_p99;
  std::printf("%d senders beside %d hook loops for %d s (idle: the hook loops alone, %d ms)\n",
              senders, hooks, seconds, seconds * 250);
  std::printf("hook-check idle:  %6zu checks, p50 %7.1f ms, p99 %7.1f ms\n", idle.check_ms.size(),
              percentile(idle.check_ms, 0.5), idle_p99);
  std::printf(
      "hook-check load:  %6zu checks, p50 %7.1f ms, p99 %7.1f ms (%.1fx idle p99, goal "
      "%.1fx)\n",
      load.check_ms.size(), percentile(load.check_ms, 0.5), load_p99, load_p99 / idle_p99, kGoal);
  std::printf("noop idle:        %6zu runs,   p50 %7.1f ms, p99 %7.1f ms\n", idle.noop_ms.size(),
              percentile(idle.noop_ms, 0.5), floor_idle_p99);
  std::printf(
      "noop load:        %6zu runs,   p50 %7.1f ms, p99 %7.1f ms (%.1fx its idle p99, %.1fx "
      "hook-check's idle p99: the floor)\n",
      load.noop_ms.size(), percentile(load.noop_ms, 0.5), floor_load_p99,
      floor_load_p99 / floor_idle_p99, floor_load_p99 / idle_p99);
  std::printf(
      "deliveries: %ld stored (%.0f per s), %ld refused; checks that reported a problem: %ld; "
      "messages "
      "shown more than once: %ld; shown in all: %zu\n",
      load.delivered, static_cast<double>(load.delivered) / seconds, load.refused, load.complaints,
      repeated, load.shown.size());
  if (load.complaints > 0) std::printf("first problem: %s", load.first_complaint.c_str());
  std::printf("%s\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int senders = 96;
  int hooks = 4;
  int seconds = 20;
  std::string vek;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--senders" && i + 1 < argc) {
      senders = std::atoi(argv[++i]);
    } else if (arg == "--hooks" && i + 1 < argc) {
      hooks = std::atoi(argv[++i]);
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--vek" && i + 1 < argc) {
      vek = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: vek_contention_bench [--senders N] [--hooks N] [--seconds S] "
                   "[--vek PATH]\n");
      return 2;
    }
  }
  if (senders < 0 || hooks < 1 || seconds < 1) {
    std::fprintf(stderr, "vek_contention_bench: needs --hooks >= 1 and --seconds >= 1\n");
    return 2;
  }
  try {
    return bench(senders, hooks, seconds, vek);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vek_contention_bench: %s\n", error.what());
    return 1;
  }
}
