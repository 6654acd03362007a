/*
 * Measures how long the explorer needs to find each fault of a fixed table, with one executable in
 * two roles. For each fault and seed, time_to_find_main() has search() start the executable again
 * with --find-one. In that child, find_one_main() explores until a history violates or the limit
 * passes, then prints one line. That line is how the result travels back, so its word order must
 * change on both sides together. The parent prints medians over the seeds and reports failure if a
 * search found nothing or met another kind first.
 */
#include "time_to_find.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/available_cores.hpp"
#include "common/child_process.hpp"
#include "explore/explorer.hpp"
#include "explore/options.hpp"

namespace explore_bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace explore;

// Each fault as the explorer's own tests seek it: the switches leave out faults whose landing
// on the stand-in's own hand-on write would be found first (see explore_faults_test.cpp).
struct SoughtFault {
  // Serves as the value of HOOK_CHAIN_FAULT and as the child's first argument.
  std::string_view name;
  // Compared with the kind_name() that the child prints, so it must be spelled exactly alike.
  std::string_view kind;
  // Views of string literals. The table lives as long as the process, so text with a shorter life
  // must not go in here.
  std::vector<std::string_view> switches;
};

// Built on the first call and kept, so the returned reference stays valid for the rest of the run.
const std::vector<SoughtFault>& sought_faults() {
  static const std::vector<SoughtFault> faults = [] {
    // These lists name what is turned off, not what is sought: here kills and pauses are left on.
    const std::vector<std::string_view> at_moments = {"--no-crash-point", "--no-failed-call",
                                                      "--no-power-cut"};
    const std::vector<std::string_view> power_cut_only = {"--no-crash-point", "--no-failed-call",
                                                          "--no-kill", "--no-pause"};
    return std::vector<SoughtFault>{
        {"check-shows-unreserved", "repeated", at_moments},
        {"check-flags-before-reply", "lost", at_moments},
        {"check-leaves-stale-lock", "status", at_moments},
        {"deliver-raises-sentinel-first", "lost", at_moments},
        {"deliver-drops-when-busy", "lost", at_moments},
        {"deliver-stores-body-in-two-commits", "lost", at_moments},
        {"idle-lowers-sentinel-while-pending", "marker", at_moments},
        {"check-locks-between-calls", "status", {"--no-power-cut"}},
        {"deliver-fails-after-commit",
         "phantom",
         {"--no-crash-point", "--no-kill", "--no-power-cut"}},
        {"deliver-syncs-nothing", "lost", power_cut_only},
        {"deliver-renames-unsynced", "lost", power_cut_only},
    };
  }();
  return faults;
}

std::optional<int> positive(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

// `seconds` and `histories` are filled in for a search that found nothing as well; `kind` then
// stays empty.
struct Search {
  bool found = false;
  double seconds = 0;
  std::uint64_t histories = 0;
  std::string kind;  // the first kind of the violating history
};

// One search in a process of its own, its fault in its environment alone.
Search search(const SoughtFault& fault, int seed, int limit_seconds) {
  // The order is the one find_one_main() reads by position: the mode, fault, seed and limit, then
  // the switches from argv[4] on.
  std::vector<std::string> arguments = {"--find-one", std::string(fault.name), std::to_string(seed),
                                        std::to_string(limit_seconds)};
  for (const std::string_view switch_name : fault.switches)
    arguments.emplace_back(switch_name);
  // The link names the binary now running, so the child is the same build whatever the working
  // directory or argv[0].
  const common::child_process::Result result = common::child_process::run(
      {std::filesystem::read_symlink("/proc/self/exe"),
       std::move(arguments),
       {{"HOOK_CHAIN_FAULT", std::string(fault.name)}},
       {"HOOK_CHAIN_KEEP_SANDBOX"}},
      "",
      // A history still going at the limit may run to its runs' 30 s bound.
      std::chrono::seconds(limit_seconds + 60));
  std::istringstream line(result.stdout_bytes);
  std::string word;
  Search found;
  // One failed extraction fails those after it, so a single test of `line` covers all three. A
  // child that ended on a usage error printed no result line; its standard error then goes into
  // the exception, which ends the whole measurement.
  line >> word >> found.seconds >> found.histories;
  if (!line || (word != "found" && word != "none")) {
    throw std::runtime_error("the search for " + std::string(fault.name) +
                             " gave no result: " + result.stdout_bytes + result.stderr_bytes);
  }
  found.found = word == "found";
  // Extraction stops at white space, so this relies on kind names being single words.
  if (found.found) line >> found.kind;
  return found;
}

}  // namespace

// argv[1] is not read here: the fault takes effect through the environment that the product
// inherits.
int find_one_main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("explore_bench: --find-one FAULT SEED LIMIT_SECONDS [SWITCHES...]\n", stderr);
    return 2;
  }
  const std::optional<int> seed = positive(argv[2]);
  const std::optional<int> limit = positive(argv[3]);
  std::vector<std::string_view> switches(argv + 4, argv + argc);
  const Options options = parse_options(switches);
  if (!seed || !limit) return 2;

  // As the exploration sets itself up from its options (main.cpp), and as it explores: history
  // after history from the seed, each run and judged, until one violates.
  PlanSettings plan;
  plan.agents = options.agents;
  plan.faults = options.faults;
  plan.bursts = options.bursts;
  plan.concurrency = static_cast<int>(common::available_cores() * 2);
  HistorySettings history;
  history.product = FAULTY_PRODUCT;
  history.lease_grace = options.lease_grace;
  // The printed times and the deadline count from this one instant.
  const Clock::time_point start = Clock::now();
  history.deadline = start + std::chrono::seconds(*limit);
  std::uint64_t index = 0;
  // The deadline is tested before each history, so one begun just in time can still be reported as
  // found slightly past the limit.
  for (; Clock::now() < *history.deadline; ++index) {
    const Plan planned = plan_history(history_seed(static_cast<std::uint64_t>(*seed), index), plan);
    const std::vector<Violation> violations = judge(planned, run_history(planned, history));
    if (violations.empty()) continue;
    // `index` counts the histories before this one, hence the 1 added: a violation at index 4 is
    // reported as 5 histories. In the "none" line below, `index` is already the full count.
    std::printf("found %.3f %llu %s\n", std::chrono::duration<double>(Clock::now() - start).count(),
                static_cast<unsigned long long>(index + 1),
                std::string(kind_name(violations.front().kind)).c_str());
    return 0;
  }
  std::printf("none %.3f %llu\n", std::chrono::duration<double>(Clock::now() - start).count(),
              static_cast<unsigned long long>(index));
  // Finding nothing is a valid result for the child; the parent tells the two outcomes apart by
  // the first word, not by the status.
  return 0;
}

int time_to_find_main(int argc, char** argv) {
  const std::optional<int> seeds = argc > 1 ? positive(argv[1]) : 3;
  const std::optional<int> limit = argc > 2 ? positive(argv[2]) : 60;
  if (argc > 3 || !seeds || !limit) {
    std::fputs("usage: explore_bench --time-to-find [SEEDS] [LIMIT_SECONDS]   (default 3 and 60)\n",
               stderr);
    return 2;
  }
  std::printf(
      "explore_bench: time to find each stand-in fault of %s, seeds 1 to %d, at most %d s\n",
      FAULTY_PRODUCT, *seeds, *limit);
  std::printf("  %-36s %-9s %10s %10s  %s\n", "HOOK_CHAIN_FAULT", "named as", "median s",
              "histories", "found (first kind) per seed");
  bool all_found = true;
  for (const SoughtFault& fault : sought_faults()) {
    std::vector<double> times;  // a search that found nothing counts as past the limit
    std::vector<std::uint64_t> histories;
    std::string per_seed;
    for (int seed = 1; seed <= *seeds; ++seed) {
      const Search found = search(fault, seed, *limit);
      // The large value sorts behind real times. Searches of 4.0 s, nothing and 7.5 s have a
      // median of 7.5; with two of three finding nothing, the median is 1e9 and prints as "> 60"
      // under the default limit.
      times.push_back(found.found ? found.seconds : 1e9);
      histories.push_back(found.histories);
      char entry[96];
      std::snprintf(entry, sizeof entry, "%s%.1f s (%s)", seed == 1 ? "" : ", ", found.seconds,
                    found.found ? found.kind.c_str() : "none");
      per_seed += entry;
      // A find named as another kind fails the whole measurement, yet its time still counts in the
      // median.
      if (!found.found || found.kind != fault.kind) all_found = false;
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint64_t> sorted_histories = histories;
    std::sort(sorted_histories.begin(), sorted_histories.end());
    // For an even number of seeds this is the upper of the two middle values, and the same holds
    // for the histories below.
    const double median = sorted[sorted.size() / 2];
    char median_text[32];
    if (median >= 1e9) {
      std::snprintf(median_text, sizeof median_text, "> %d", *limit);
    } else {
      std::snprintf(median_text, sizeof median_text, "%.1f", median);
    }
    std::printf("  %-36s %-9s %10s %10llu  %s\n", std::string(fault.name).c_str(),
                std::string(fault.kind).c_str(), median_text,
                static_cast<unsigned long long>(sorted_histories[sorted_histories.size() / 2]),
                per_seed.c_str());
    // Shows each row as soon as its fault is done, even when standard output is a pipe and would
    // be held back. With the defaults, one row can take three searches of 60 s.
    std::fflush(stdout);
  }
  return all_found ? 0 : 1;
}

}  // namespace explore_bench
