#include "explore/shrink.hpp"

#include <algorithm>

namespace explore {

namespace {

// A cut can leave a burst without its head or join two bursts: the first run starts alone, and
// a burst past its bound is split, so every candidate reads back as a plan.
void mend_bursts(Plan& plan) {
  std::size_t burst = 0;
  for (Operation& op : plan.operations) {
    if (&op == &plan.operations.front() || burst == max_burst) op.with_previous = false;
    burst = op.with_previous ? burst + 1 : 1;
  }
}

}  // namespace

std::vector<Plan> smaller_plans(const Plan& plan) {
  std::vector<Plan> candidates;
  const std::size_t count = plan.operations.size();
  // The runs one at a time, first: a fault that needs no overlap then violates whatever the pace,
  // so its replay needs no luck (a power cut at another run's call met the deliver's answer only
  // when the deliver had been quicker).
  Plan one_at_a_time = plan;
  one_at_a_time.concurrency = 1;
  for (Operation& op : one_at_a_time.operations)
    op.with_previous = false;
  if (one_at_a_time != plan) candidates.push_back(std::move(one_at_a_time));
  for (std::size_t chunk = count / 2; chunk >= 1; chunk /= 2) {
    for (std::size_t start = 0; start < count; start += chunk) {
      Plan smaller = plan;
      const auto first = smaller.operations.begin() + static_cast<std::ptrdiff_t>(start);
      smaller.operations.erase(first,
                               first + static_cast<std::ptrdiff_t>(std::min(chunk, count - start)));
      candidates.push_back(std::move(smaller));
    }
  }
  for (int agent = 0; plan.agents > 1 && agent < plan.agents; ++agent) {
    Plan smaller = plan;
    smaller.agents = plan.agents - 1;
    std::erase_if(smaller.operations, [agent](const Operation& op) { return op.agent == agent; });
    for (Operation& op : smaller.operations)
      if (op.agent > agent) --op.agent;
    candidates.push_back(std::move(smaller));
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (plan.operations[i].fault == Fault::none) continue;
    Plan smaller = plan;
    smaller.operations[i].fault = Fault::none;
    smaller.operations[i].fault_at_us = 0;
    smaller.operations[i].fault_length_us = 0;
    candidates.push_back(std::move(smaller));
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (plan.operations[i].call_fault == CallFault::none) continue;
    Plan smaller = plan;
    Operation& op = smaller.operations[i];
    op.call_fault = CallFault::none;
    op.call = op.call_error = 0;
    op.call_name.clear();
    candidates.push_back(std::move(smaller));
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (plan.operations[i].input_pieces == 0) continue;
    Plan whole = plan;
    whole.operations[i].input_pieces = whole.operations[i].piece_gap_us = 0;
    candidates.push_back(std::move(whole));
  }
  // A fault at half the time, or half as long, or at a call half as far in: the shortest that
  // still violates is the clearest.
  for (std::size_t i = 0; i < count; ++i) {
    Plan smaller = plan;
    Operation& op = smaller.operations[i];
    op.fault_at_us /= 2;
    op.fault_length_us /= 2;
    if (op.call_fault != CallFault::none) op.call = std::max(1, op.call / 2);
    if (op != plan.operations[i]) candidates.push_back(std::move(smaller));
  }
  Plan undelayed = plan;
  for (Operation& op : undelayed.operations)
    op.delay_ms = 0;
  if (undelayed != plan) candidates.push_back(std::move(undelayed));
  for (Plan& candidate : candidates)
    mend_bursts(candidate);
  return candidates;
}

bool violates_in_most(int tries, const std::function<int(int)>& violations_in) {
  const int needed = tries / 2 + 1;
  const int passes_allowed = tries - needed;
  int violated = 0;
  int passed = 0;
  while (violated < needed && passed <= passes_allowed) {
    const int batch = std::min(needed - violated, passes_allowed + 1 - passed);
    const int found = std::clamp(violations_in(batch), 0, batch);
    violated += found;
    passed += batch - found;
  }
  return violated >= needed;
}

Plan shrink_plan(Plan plan, const StillViolates& still_violates,
                 std::chrono::steady_clock::time_point deadline) {
  bool smaller_found = true;
  while (smaller_found && std::chrono::steady_clock::now() < deadline) {
    smaller_found = false;
    for (Plan& candidate : smaller_plans(plan)) {
      // Checked before each trial; one already under way is not interrupted.
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (still_violates(candidate)) {
        plan = std::move(candidate);
        smaller_found = true;
        break;
      }
    }
  }
  return plan;
}

}  // namespace explore
