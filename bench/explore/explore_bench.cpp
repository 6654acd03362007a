// The explorer against its floor: product runs per second of histories run, judged and counted,
// against a bare loop that starts the same runs (the plan's and the drain's) at the same
// concurrency in a fresh home each, without faults, transcripts or judgement. The explorer runs
// with every fault off for that ratio (pauses and late reads wait on purpose) and once more with
// its default faults: their histories per minute against those with every fault off, and the
// share of the faults planned that met a running process. Each learns the runs' lives as an
// exploration does. Rounds alternate so that drift in the machine's load touches all three.
//
// Usage: explore_bench [SECONDS_PER_ROUND] [ROUNDS]   (default 10 and 3)
//        explore_bench --time-to-find [SEEDS] [LIMIT_SECONDS]   (time_to_find.hpp)
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/available_cores.hpp"
#include "explore/body.hpp"
#include "explore/explorer.hpp"
#include "support/perch.hpp"
#include "support/product.hpp"
#include "support/product_path.hpp"
#include "support/sandbox.hpp"
#ifdef FAULTY_PRODUCT
#include "time_to_find.hpp"
#endif

namespace explore_bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace explore;

// Twice the available cores, so 16 on a machine with 8. The plan settings and the bare loop's
// worker count both take it from here, which keeps the compared rates at one concurrency.
int concurrency() {
  return static_cast<int>(common::available_cores() * 2);
}

// What one round counted. Both rates divide by `seconds`, which stays zero until measure() sets
// it, so ask them only of a Rate that measure() returned. 300 runs in 60 histories over 12 s give
// 25 runs per second and 300 histories per minute.
struct Rate {
  std::uint64_t runs = 0;
  std::uint64_t histories = 0;
  double seconds = 0;
  double per_second() const { return static_cast<double>(runs) / seconds; }
  double histories_per_minute() const { return static_cast<double>(histories) * 60 / seconds; }
};

// A deliver run gets its recipient and sender as arguments. The other commands get only their own
// name there and carry the agent as a session id in the environment.
common::child_process::Command command_for(const std::filesystem::path& home, Command command,
                                           int agent) {
  common::child_process::Command product = support::product_command(home);
  if (command == Command::deliver) {
    product.args = {"deliver", agent_name(agent), std::string(sender_name)};
  } else {
    product.args = {std::string(command_name(command))};
    product.env_overrides.emplace_back("VEK_SESSION_ID", session_id(agent));
  }
  return product;
}

// The body is derived from the plan's seed and the message number, so a plan need not carry the
// text. The switch has no default, which lets a compiler warn about a new command; the return
// after it serves only values outside the enumerators.
std::string input_for(const Plan& plan, const Operation& op) {
  switch (op.command) {
    case Command::deliver:
      return message_body(plan.seed, op.message) + "\n";
    case Command::hook_check:
      return support::hook_check_input(session_id(op.agent));
    case Command::hook_idle:
      return support::hook_idle_input(session_id(op.agent));
  }
  return {};
}

// Waits for the process, with a limit of 30 s, and drops the result: neither exit status nor
// output counts in the floor.
void bare_run(const Plan& plan, const Operation& op, const std::filesystem::path& home) {
  common::child_process::run(command_for(home, op.command, op.agent), input_for(plan, op),
                             std::chrono::seconds(30));
}

// The floor: the same runs, started and waited for, nothing else.
std::uint64_t bare_history(const Plan& plan) {
  // Made anew for each history and kept until the drain is over. Setting it up and registering the
  // agents falls inside the time that measure() takes.
  const support::SandboxHome home = support::setup_sandbox_home();
  for (int agent = 0; agent < plan.agents; ++agent)
    support::register_agent(home.path(), agent_name(agent), session_id(agent));
  std::atomic<std::size_t> next{0};
  {
    // This scope must close before the drain: destroying the jthreads joins them, so the planned
    // operations have all returned before the first drain run starts. The workers hold `next`,
    // `plan` and `home` by reference, which is sound because these outlive the scope.
    std::vector<std::jthread> workers;
    // Never more workers than operations: with 5 operations and a concurrency of 16, five threads
    // start.
    for (int i = 0; i < std::min<int>(concurrency(), static_cast<int>(plan.operations.size()));
         ++i) {
      workers.emplace_back([&] {
        // The atomic postfix increment gives each index to exactly one worker. Operations are
        // handed out in plan order but overlap and may finish in any order.
        for (std::size_t op = next++; op < plan.operations.size(); op = next++)
          bare_run(plan, plan.operations[op], home.path());
      });
    }
  }
  // The planned operations, to which the drain adds four runs per agent: 20 operations and 3
  // agents make 32.
  std::uint64_t runs = plan.operations.size();
  // The drain as it usually goes: a hook-check that shows what waits, one that shows nothing,
  // the final hook-idle and hook-check.
  for (int agent = 0; agent < plan.agents; ++agent) {
    for (const Command command :
         {Command::hook_check, Command::hook_check, Command::hook_idle, Command::hook_check}) {
      // Only the command and agent are set, since input_for() reads nothing else of an operation
      // for the two hook commands.
      bare_run(plan, {.command = command, .agent = agent}, home.path());
      ++runs;
    }
  }
  return runs;
}

// `one_history` takes a history seed and returns the number of product runs it made. Callers that
// pass the same `seed` go through the same sequence of history seeds, though a faster one gets
// further along it.
template <typename OneHistory>
Rate measure(std::chrono::seconds length, std::uint64_t seed, OneHistory one_history) {
  Rate rate;
  const Clock::time_point start = Clock::now();
  // The clock is read only between histories, so the last one runs to its end and a round can
  // outlast `length`. That is why the rate divides by the time really taken.
  for (std::uint64_t index = 0; Clock::now() - start < length; ++index) {
    rate.runs += one_history(history_seed(seed, index));
    ++rate.histories;
  }
  rate.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return rate;
}

// Needs at least one value. It takes a copy to sort, and for an even count returns the upper of
// the two middle values: the third smallest of four.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

constexpr char kUsage[] =
    "usage: explore_bench [SECONDS_PER_ROUND] [ROUNDS]   (default 10 and 3)\n"
    "       explore_bench --time-to-find [SEEDS] [LIMIT_SECONDS]   (default 3 and 60)\n";

// A whole positive number, or nothing.
std::optional<int> positive(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing `end` with the end of the text refuses trailing characters, as in "10s". "-3" parses
  // and fails the range test, and a number too large for an int comes back as an error.
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

int bench_main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
#ifdef FAULTY_PRODUCT
  // Passing `argv + 1` makes the switch itself argv[0], so the mode's own arguments start at
  // argv[1]. In a build without FAULTY_PRODUCT the switch falls through to positive(), which
  // refuses it, and the usage is printed.
  if (argc > 1 && std::string_view(argv[1]) == "--time-to-find")
    return time_to_find_main(argc - 1, argv + 1);
  if (argc > 1 && std::string_view(argv[1]) == "--find-one")
    return find_one_main(argc - 1, argv + 1);
#endif
  // An argument left out gives the default; an empty optional therefore means that one was given
  // and refused.
  const std::optional<int> seconds = argc > 1 ? positive(argv[1]) : 10;
  const std::optional<int> rounds_given = argc > 2 ? positive(argv[2]) : 3;
  if (argc > 3 || !seconds || !rounds_given) {
    std::fputs("explore_bench: SECONDS_PER_ROUND and ROUNDS are whole numbers from 1\n", stderr);
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::chrono::seconds length(*seconds);
  const int rounds = *rounds_given;

  HistorySettings history;
  history.product = support::product_executable_path();
  // The bare loop plans from these settings too.
  const PlanSettings quiet{.agents = 0,
                           .faults = {false, false, false, false, false, false},
                           .concurrency = concurrency(),
                           .bursts = true};
  // Empty braces take the defaults of the faults' own type, where `quiet` turns each of the six
  // switches off.
  const PlanSettings faulty{
      .agents = 0, .faults = {}, .concurrency = concurrency(), .bursts = true};
  // The same histories with the faults at the product's calls left out: what the trap and the
  // power cut's record of syncs cost.
  const PlanSettings without_call_faults{.agents = 0,
                                         .faults = {true, true, true, false, false, false},
                                         .concurrency = concurrency(),
                                         .bursts = true};
  // Summed over the three explorer variants and all rounds; the bare loop is not judged. It
  // decides the exit status.
  std::uint64_t violations = 0;
  Tally faulty_tally;
  // Makes the history function for one call of measure(). `learned` is that function's own copy of
  // the settings, hence `mutable`: what one history teaches goes into the next plan of the same
  // round, and the next round starts again from the plain settings.
  const auto explored = [&](const PlanSettings& settings, Tally* tally) {
    return [&, tally, learned = settings](std::uint64_t seed) mutable -> std::uint64_t {
      const Plan plan = plan_history(seed, learned);
      const HistoryOutcome outcome = run_history(plan, history);
      learn_lives(learned.lives, outcome);
      if (tally != nullptr) tally->add(outcome);
      violations += judge(plan, outcome).size();
      return outcome.runs.size();
    };
  };

  std::vector<double> explorer_rates, bare_rates, faulty_rates, quiet_histories, faulty_histories,
      without_call_fault_rates;
  for (int round = 0; round < rounds; ++round) {
    // Rounds use seeds 1000, 1001 and so on, and the four measurements of a round share one. With
    // the defaults, 3 rounds of four 10 s measurements take at least two minutes.
    const std::uint64_t seed = 1000 + static_cast<std::uint64_t>(round);
    const Rate off = measure(length, seed, explored(quiet, nullptr));
    explorer_rates.push_back(off.per_second());
    quiet_histories.push_back(off.histories_per_minute());
    bare_rates.push_back(measure(length, seed, [&](std::uint64_t history_seed_value) {
                           return bare_history(plan_history(history_seed_value, quiet));
                         }).per_second());
    // The only measurement with a tally, so the landings printed below come from default-fault
    // histories alone.
    const Rate on = measure(length, seed, explored(faulty, &faulty_tally));
    faulty_rates.push_back(on.per_second());
    faulty_histories.push_back(on.histories_per_minute());
    without_call_fault_rates.push_back(
        measure(length, seed, explored(without_call_faults, nullptr)).per_second());
  }
  // The ratios printed below are ratios of medians, not medians of each round's ratio: 40.0 runs/s
  // against a bare 50.0 prints 0.80.
  const double explorer = median(explorer_rates);
  const double bare = median(bare_rates);
  std::printf("explore_bench: %d rounds of %lld s, concurrency %d, product %s\n", rounds,
              static_cast<long long>(length.count()), concurrency(), history.product.c_str());
  std::printf("  bare loop (same runs, nothing judged)  %8.1f product runs/s\n", bare);
  std::printf(
      "  explorer, every fault off              %8.1f product runs/s  (%.2f of the bare "
      "rate; goal 0.80)\n",
      explorer, explorer / bare);
  std::printf("  explorer, default faults               %8.1f product runs/s\n",
              median(faulty_rates));
  std::printf(
      "  explorer, no faults at calls           %8.1f product runs/s  (default faults: %.2f of "
      "it; goal 0.70)\n",
      median(without_call_fault_rates), median(faulty_rates) / median(without_call_fault_rates));
  const double on_per_minute = median(faulty_histories);
  const double off_per_minute = median(quiet_histories);
  std::printf(
      "  histories per minute: %.0f with default faults, %.0f with every fault off (%.2f; goal "
      "0.60)\n",
      on_per_minute, off_per_minute, on_per_minute / off_per_minute);
  const auto share = [](const Landing& landing) {
    return landing.planned == 0
               ? 0.0
               : static_cast<double>(landing.landed) / static_cast<double>(landing.planned);
  };
  // Kills and pauses are summed before dividing, so the commoner kind weighs more: 9 of 10 and 30
  // of 90 give 0.39, not the mean of 0.90 and 0.33.
  Landing at_moments;
  for (const PlannedFault fault : {PlannedFault::kill, PlannedFault::pause}) {
    at_moments.planned += faulty_tally.landings[fault].planned;
    at_moments.landed += faulty_tally.landings[fault].landed;
  }
  std::printf(
      "  faults that met a running process: %llu of %llu (%.2f); kills and pauses %.2f (goal "
      "0.80)\n",
      static_cast<unsigned long long>(faulty_tally.all_landings().landed),
      static_cast<unsigned long long>(faulty_tally.all_landings().planned),
      share(faulty_tally.all_landings()), share(at_moments));
  for (const PlannedFault fault : all_planned_faults) {
    const Landing& landing = faulty_tally.landings[fault];
    std::printf("    %-12s %6llu of %6llu (%.2f)\n", std::string(planned_fault_name(fault)).c_str(),
                static_cast<unsigned long long>(landing.landed),
                static_cast<unsigned long long>(landing.planned), share(landing));
  }
  std::printf("  violations found: %llu\n", static_cast<unsigned long long>(violations));
  // Missing a printed goal does not change the status; a violation does. Status 2 is kept for
  // wrong usage and for exceptions that reach main().
  return violations == 0 ? 0 : 1;
}

}  // namespace
}  // namespace explore_bench

int main(int argc, char** argv) {
  try {
    return explore_bench::bench_main(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "explore_bench: " << error.what() << "\n";
    return 2;
  }
}
