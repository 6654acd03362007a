// Cutting a violating history down: fewer operations, agents and faults, while it still violates.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "explore/plan.hpp"

namespace explore {

// Smaller plans than `plan`, the biggest cuts first: halves, quarters ... single operations, one
// agent fewer (its runs gone, the agents above renumbered), one fault fewer, one fault at half
// its time and length, no delays. The concurrency stays the plan's.
std::vector<Plan> smaller_plans(const Plan& plan);

// True when the candidate still shows the violation (the caller tries it several times, because
// timing varies).
using StillViolates = std::function<bool(const Plan&)>;

// Whether most of `tries` tries violate: a race that shows in most tries is still the race,
// though not in every one. `violations_in(n)` runs n tries (together, as the caller likes) and
// says how many violated; each batch is the fewest tries that could decide, and none is run
// once the answer is known.
bool violates_in_most(int tries, const std::function<int(int)>& violations_in);

// The smallest plan found before `deadline`: each round takes the first smaller plan that still
// violates, until none does.
Plan shrink_plan(Plan plan, const StillViolates& still_violates,
                 std::chrono::steady_clock::time_point deadline);

}  // namespace explore
