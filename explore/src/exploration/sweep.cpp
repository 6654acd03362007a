/*
 * Runs small fixed histories with one fault at a time. A first pass without a fault lists the
 * trapped calls of one chosen run, then the whole history is run anew for each fault at each of
 * those calls, with the fault in that run alone. Finished outcomes are tallied and judged, and
 * those with violations go to the callback. When time runs out or a history is cut short, the
 * sweep returns the counts so far, marked as incomplete.
 */
#include "explore/sweep.hpp"

#include <cerrno>
#include <map>
#include <stdexcept>

namespace explore {

namespace {

// The bodies follow from the seed; any fixed one gives the same sweep.
constexpr std::uint64_t sweep_seed = 1;

Operation deliver(int message) {
  Operation op;
  op.command = Command::deliver;
  op.message = message;
  return op;
}

Operation check() {
  Operation op;
  op.command = Command::hook_check;
  return op;
}

Plan plan_of(std::vector<Operation> operations, int concurrency) {
  Plan plan;
  plan.seed = sweep_seed;
  plan.agents = 1;
  plan.concurrency = concurrency;
  plan.operations = std::move(operations);
  return plan;
}

// The faults at call `index` (from 1) of a run whose calls are `names`, as the switches allow.
std::vector<Operation> faults_at(const Operation& run, const std::vector<std::string>& names,
                                 std::size_t index, const FaultSwitches& switches) {
  std::vector<Operation> faulted;
  const auto with = [&](CallFault fault, int call, std::string name = {}, int error = 0) {
    Operation op = run;
    op.call_fault = fault;
    op.call = call;
    op.call_name = std::move(name);
    op.call_error = error;
    faulted.push_back(std::move(op));
  };
  const int call = static_cast<int>(index);
  if (switches.crash_point) {
    with(CallFault::crash_before, call);
    with(CallFault::crash_after, call);
  }
  if (switches.failed_call) {
    // A crash or power cut is placed by position among all the run's calls, a failure by position
    // among the calls of the same name. With names open, write, open and index 3, the crash goes
    // to call 3 and the failure to the second open.
    const std::string& name = names[index - 1];
    int nth = 0;
    for (std::size_t i = 0; i < index; ++i)
      if (names[i] == name) ++nth;
    with(CallFault::fail, nth, name, EIO);
    with(CallFault::fail, nth, name, ENOSPC);
    if (may_be_interrupted(name)) with(CallFault::fail, nth, name, EINTR);
  }
  if (switches.power_cut) with(CallFault::power_cut, call);
  return faulted;
}

}  // namespace

std::vector<SweepHistory> sweep_histories() {
  // Joins the burst of the deliver before it, so the two are started together. The positions to
  // sweep count from 0: {1, 2} faults that deliver, then this check.
  Operation beside = check();
  beside.with_previous = true;
  return {
      {"deliver-to-pending", plan_of({deliver(1), deliver(2)}, 1), {1}},
      {"check-with-two-pending", plan_of({deliver(1), deliver(2), check()}, 1), {2}},
      {"deliver-beside-check", plan_of({deliver(1), deliver(2), beside}, 2), {1, 2}},
  };
}

SweepResult run_sweep(const ExploreSettings& settings, Tally& tally,
                      const std::function<void(const SweepFinding&)>& found) {
  SweepResult result;
  for (const SweepHistory& history : sweep_histories()) {
    // Added before the time check, so a history that was begun is listed even with no points, and
    // back() below is its entry.
    result.points_by_history.emplace_back(history.name, 0);
    for (const std::size_t swept : history.swept) {
      if (!time_left(settings)) {
        result.cut_short = true;
        return result;
      }
      // Its calls, counted and named by a run with no fault.
      HistorySettings counting = settings.history;
      counting.name_calls_of = swept;
      const HistoryOutcome counted = run_history(history.plan, counting);
      tally.add(counted);
      if (counted.cut_short) {
        result.cut_short = true;
        return result;
      }
      const std::vector<std::string>& names = counted.runs.at(swept).call_names;
      // With no calls the loops below would do nothing, and the history would pass untested.
      if (names.empty()) {
        throw std::runtime_error("the sweep's " + history.name + " history: its run " +
                                 std::to_string(swept + 1) + " made no trapped call");
      }
      result.calls += names.size();
      for (std::size_t index = 1; index <= names.size(); ++index) {
        for (Operation& faulted :
             faults_at(history.plan.operations[swept], names, index, settings.plan.faults)) {
          if (!time_left(settings)) {
            result.cut_short = true;
            return result;
          }
          Plan plan = history.plan;
          plan.operations[swept] = std::move(faulted);
          HistoryOutcome outcome = run_history(plan, settings.history);
          tally.add(outcome);
          if (settings.standing) settings.standing->count(tally);
          // A cut-short outcome stays in the tally but is neither judged nor counted as a point.
          if (outcome.cut_short) {
            result.cut_short = true;
            return result;
          }
          ++result.points;
          ++result.points_by_history.back().second;
          std::vector<Violation> violations = judge(plan, outcome);
          if (violations.empty()) continue;
          ++tally.violating_histories;
          ++result.violating_points;
          // Counts each violation, where the two counters above count the history once: two of one
          // kind add 2 here.
          for (const Violation& violation : violations)
            ++tally.violations[violation.kind];
          // Comes last because the plan, violations and outcome are moved away here.
          if (found)
            found({history.name, std::move(plan), std::move(violations), std::move(outcome)});
        }
      }
    }
  }
  return result;
}

}  // namespace explore
