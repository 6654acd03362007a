// The exploration: histories one after another until the time is up or one violates; a violating
// history is shrunk within a budget and run once more for its evidence.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "explore/history.hpp"
#include "explore/judge.hpp"
#include "explore/plan.hpp"

namespace explore {

struct Finding;

// The faults planned for runs, by what they are: kill and pause at a moment, a late reader, and
// at a call, a crash point and a failed call.
enum class PlannedFault { kill, pause, stall, crash_point, failed_call, power_cut };
inline constexpr PlannedFault all_planned_faults[] = {
    PlannedFault::kill,        PlannedFault::pause,       PlannedFault::stall,
    PlannedFault::crash_point, PlannedFault::failed_call, PlannedFault::power_cut};
std::string_view planned_fault_name(PlannedFault fault);  // "kill", "crash_point", ...

// How many of a kind were planned, and how many met a running process: the kill or the pause
// came before the run ended, the late reader found it still running, the call came.
struct Landing {
  std::uint64_t planned = 0;
  std::uint64_t landed = 0;
};

struct Tally {
  std::uint64_t histories = 0;
  std::uint64_t product_runs = 0;
  std::uint64_t kills = 0;
  std::uint64_t pauses = 0;
  std::uint64_t stalls = 0;
  std::uint64_t crash_points = 0;         // runs killed at their crash point
  std::uint64_t failed_calls = 0;         // runs whose planned call was failed
  std::uint64_t power_cuts = 0;           // histories whose power was cut
  std::uint64_t messages_sent = 0;        // deliver runs started
  std::uint64_t messages_shown = 0;       // distinct messages some hook run showed
  std::uint64_t past_output_limit = 0;    // runs whose output passed the output limit
  std::uint64_t violating_histories = 0;  // explored or replayed histories that violated
  // Of the runs that were not cut short by the exploration's end.
  std::map<PlannedFault, Landing> landings;
  // The violations reported, by kind: those of the finding, as its report lists them.
  std::map<ViolationKind, std::uint64_t> violations;

  void add(const HistoryOutcome& outcome);
  void report(const Finding& finding);
  Landing all_landings() const;  // summed over the kinds
};

// Adds the lives of the history's runs that ended on their own without a fault, each under its
// command, for the plans that follow.
void learn_lives(RunLives& lives, const HistoryOutcome& outcome);

// A violating history, at its smallest, with the evidence of the run that showed it last.
struct Finding {
  std::size_t original_operations = 0;
  int original_agents = 0;
  Plan plan;
  HistoryOutcome outcome;
  std::vector<Violation> violations;
  // The kind it was shrunk for and looked for in the evidence runs.
  ViolationKind kind = ViolationKind::lost;
  // False when no evidence run violated again (timing varies, or the time ran out): the
  // violations and the evidence are then those of the run that found them last.
  bool reproduced = true;
  // False while it is still being shrunk or its evidence gathered (an interruption's report).
  bool complete = true;
  // From the exploration's start (a replay's) to the end of the history that first violated.
  std::chrono::steady_clock::duration found_after{};
};

// What an interruption reports while the exploration goes on on another thread: the counts and
// the findings so far, copied here under a lock as they change.
class Standing {
 public:
  void count(const Tally& tally);
  // The finding being shrunk, or shown; `keep` moves it aside (a violation that did not violate
  // again, reported if nothing better comes) and makes room for the next.
  void current(const Finding& finding);
  void keep();

  struct Snapshot {
    Tally tally;
    std::vector<Finding> findings;  // the one kept, then the current one
  };
  Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  Tally tally_;
  std::optional<Finding> kept_;
  std::optional<Finding> current_;
};

struct ExploreSettings {
  std::uint64_t seed = 0;
  // The whole exploration's: histories, shrinking and evidence. A run still going at its end is
  // killed there, and its history is cut short and not judged.
  std::chrono::seconds duration{20};
  PlanSettings plan;
  HistorySettings history;
  bool keep_home = false;
  Standing* standing = nullptr;  // kept up to date when given
};

// A candidate of the shrinking is kept when it violates in most of `shrink_tries` tries (2 of
// 3): a race that shows in most tries shrinks on, where one that had to show in every try
// stopped at 12 to 20 runs. The tries run two at a time (a third when those two disagree), each
// in its own home, since a violating try waits out the drain's lease grace. The plan kept last
// is then run up to `replay_tries` times for its evidence; one that never violates again gives
// way to the plans kept before it, the last `shrink_steps_back` of them, so that the replay
// line reported finds the violation again.
inline constexpr int shrink_tries = 3;
inline constexpr int replay_tries = 30;
inline constexpr std::size_t shrink_steps_back = 3;

// Called after each history, with the time left.
using Progress = std::function<void(const Tally&, std::chrono::steady_clock::duration)>;

// Runs until `duration` is spent or a history violates and has been shrunk and shown, all within
// `duration`. Set-up errors throw std::runtime_error.
std::optional<Finding> explore_histories(const ExploreSettings& settings, Tally& tally,
                                         const Progress& progress);

// Runs `plan` up to `replay_tries` times, until it violates.
std::optional<Finding> replay_history(const Plan& plan, const ExploreSettings& settings,
                                      Tally& tally);

// Whether the exploration's deadline, if it has one, is still ahead.
bool time_left(const ExploreSettings& settings);

// The time given to shrinking: half the exploration's, from 10 s to 60 s, and never more than
// three quarters of what is left of it (the rest is the evidence's).
std::chrono::seconds shrink_budget(std::chrono::seconds duration);

}  // namespace explore
