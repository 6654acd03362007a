// The sweep: a few short fixed histories, each run once per trapped call of one of its runs with
// each fault at calls in turn (killed right before it, right after it, failed with each error it
// may be given, the power cut right after it), and every one judged. The calls are counted by a
// first run of each history with none; a point past the calls a run then makes meets nothing.
// Sequential runs make their calls in one order every time, so their points are the same on every
// sweep; the runs of the overlapping history may interleave otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "explore/explorer.hpp"

namespace explore {

struct SweepHistory {
  std::string name;  // "deliver-to-pending"
  Plan plan;
  std::vector<std::size_t> swept;  // the runs whose calls get the faults
};

// The fixed histories: a deliver to an agent with messages pending, a hook-check with two
// messages pending, a deliver and a hook-check started together.
std::vector<SweepHistory> sweep_histories();

struct SweepFinding {
  std::string history;
  Plan plan;  // the history with the point's fault: replayable
  std::vector<Violation> violations;
  HistoryOutcome outcome;
};

struct SweepResult {
  std::uint64_t points = 0;  // histories run with one fault each
  std::uint64_t calls = 0;   // trapped calls counted in the swept runs
  std::uint64_t violating_points = 0;
  // Per fixed history, in order: its name and its points tried.
  std::vector<std::pair<std::string, std::uint64_t>> points_by_history;
  bool cut_short = false;  // interrupted before every point was tried
};

// Runs every point of every fixed history, with the faults the switches leave on; each finding
// is passed to `found` as it comes, and not kept. Set-up errors throw std::runtime_error.
SweepResult run_sweep(const ExploreSettings& settings, Tally& tally,
                      const std::function<void(const SweepFinding&)>& found);

}  // namespace explore
