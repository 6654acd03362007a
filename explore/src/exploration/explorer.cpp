#include "explore/explorer.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <thread>

#include "explore/body.hpp"
#include "explore/shrink.hpp"

namespace explore {

namespace {

using Clock = std::chrono::steady_clock;

bool has_kind(const std::vector<Violation>& violations, ViolationKind kind) {
  return std::any_of(violations.begin(), violations.end(),
                     [kind](const Violation& v) { return v.kind == kind; });
}

// One history run and counted; judged unless the exploration's time cut it short.
struct Judged {
  HistoryOutcome outcome;
  std::vector<Violation> violations;
};

Judged run_and_judge(const Plan& plan, const HistorySettings& history,
                     const ExploreSettings& settings, Tally& tally) {
  Judged judged{run_history(plan, history), {}};
  tally.add(judged.outcome);
  if (settings.standing) settings.standing->count(tally);
  judged.violations = judge(plan, judged.outcome);
  return judged;
}

// `count` runs of one plan at the same time, each in a home of its own, then counted and judged
// in order: a shrinking's tries, whose drains spend most of their time waiting out a lease.
std::vector<Judged> run_together(const Plan& plan, int count, const HistorySettings& history,
                                 const ExploreSettings& settings, Tally& tally) {
  std::vector<std::optional<HistoryOutcome>> outcomes(static_cast<std::size_t>(count));
  std::vector<std::exception_ptr> failures(outcomes.size());
  {
    std::vector<std::jthread> runs;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      runs.emplace_back([&, i] {
        try {
          outcomes[i] = run_history(plan, history);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    }
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  std::vector<Judged> judged;
  for (std::optional<HistoryOutcome>& outcome : outcomes) {
    tally.add(*outcome);
    if (settings.standing) settings.standing->count(tally);
    std::vector<Violation> violations = judge(plan, *outcome);
    judged.push_back({std::move(*outcome), std::move(violations)});
  }
  return judged;
}

// The runs a finding may be shown from (its shrinking, its evidence, a replay) carry their
// evidence: the home as the drain left it, and a listing of the home around each run.
HistorySettings with_evidence(const ExploreSettings& settings) {
  HistorySettings history = settings.history;
  history.describe_end_state = true;
  history.list_home_changes = true;
  return history;
}

// The plan kept last run once more for its evidence and, if asked, its home kept. Timing varies,
// so it is run until it shows a violation of `finding.kind` again, while tries and time last;
// one that never does gives way to the plan kept before it. When none does, the finding keeps
// the plan kept last and the run of it that violated during the shrinking.
void gather_evidence(Finding& finding, const std::vector<Plan>& kept,
                     const ExploreSettings& settings, Tally& tally) {
  HistorySettings history = with_evidence(settings);
  const ViolationKind kind = finding.kind;
  for (auto step = kept.rbegin(); step != kept.rend() && time_left(settings); ++step) {
    for (int attempt = 1; attempt <= replay_tries && time_left(settings); ++attempt) {
      if (settings.keep_home) {
        // Only the history reported keeps its home.
        history.keep_home_if = [&](const HistoryOutcome& ended) {
          return !ended.cut_short && has_kind(judge(*step, ended), kind);
        };
      }
      Judged judged = run_and_judge(*step, history, settings, tally);
      if (has_kind(judged.violations, kind)) {
        finding.plan = *step;
        finding.outcome = std::move(judged.outcome);
        finding.violations = std::move(judged.violations);
        finding.reproduced = true;
        return;
      }
    }
  }
  finding.reproduced = false;
}

// A violating history as it was found, before any shrinking: named by its first kind.
Finding found_in(const Plan& plan, Judged judged) {
  Finding finding;
  finding.kind = judged.violations.front().kind;
  finding.original_operations = plan.operations.size();
  finding.original_agents = plan.agents;
  finding.plan = plan;
  finding.outcome = std::move(judged.outcome);
  finding.violations = std::move(judged.violations);
  return finding;
}

Finding shrink_and_show(const Plan& plan, Judged found, const ExploreSettings& settings,
                        Tally& tally, Clock::duration found_after) {
  Finding finding = found_in(plan, std::move(found));
  finding.found_after = found_after;
  finding.complete = false;
  if (settings.standing) settings.standing->current(finding);
  // The plans kept last, the plan as found first among them until the shrinking moves past it.
  std::vector<Plan> kept = {plan};
  const HistorySettings history = with_evidence(settings);
  const auto still_violates = [&](const Plan& candidate) {
    Judged last;
    const bool violates = violates_in_most(shrink_tries, [&](int count) {
      int violated = 0;
      for (Judged& judged : run_together(candidate, count, history, settings, tally)) {
        if (!has_kind(judged.violations, finding.kind)) continue;
        ++violated;
        last = std::move(judged);
      }
      return violated;
    });
    if (!violates) return false;
    finding.plan = candidate;
    finding.outcome = std::move(last.outcome);
    finding.violations = std::move(last.violations);
    kept.push_back(candidate);
    if (kept.size() > shrink_steps_back) kept.erase(kept.begin());
    if (settings.standing) settings.standing->current(finding);
    return true;
  };
  Clock::time_point shrink_end = Clock::now() + shrink_budget(settings.duration);
  if (settings.history.deadline) {
    shrink_end =
        std::min(shrink_end, Clock::now() + (*settings.history.deadline - Clock::now()) * 3 / 4);
  }
  finding.plan = shrink_plan(plan, still_violates, shrink_end);
  gather_evidence(finding, kept, settings, tally);
  finding.complete = true;
  if (settings.standing) settings.standing->current(finding);
  return finding;
}

// The fault planned for the run, if any, and whether it met the run while it ran.
std::optional<std::pair<PlannedFault, bool>> planned_fault(const RunRecord& run) {
  const Operation& op = run.planned;
  switch (op.fault) {
    case Fault::kill:
      return std::pair{PlannedFault::kill, run.ending == Ending::killed && !run.crashed};
    case Fault::pause:
      return std::pair{PlannedFault::pause, run.paused};
    case Fault::stall:
      return std::pair{PlannedFault::stall, run.stall_held};
    case Fault::none:
      break;
  }
  switch (op.call_fault) {
    case CallFault::crash_before:
    case CallFault::crash_after:
      return std::pair{PlannedFault::crash_point, run.crashed};
    case CallFault::fail:
      return std::pair{PlannedFault::failed_call, run.failed_call.has_value()};
    case CallFault::power_cut:
      // Its call came: the power was cut right after it, or at the run's end.
      return std::pair{PlannedFault::power_cut, run.crash_call.has_value()};
    case CallFault::none:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string_view planned_fault_name(PlannedFault fault) {
  switch (fault) {
    case PlannedFault::kill:
      return "kill";
    case PlannedFault::pause:
      return "pause";
    case PlannedFault::stall:
      return "stall";
    case PlannedFault::crash_point:
      return "crash_point";
    case PlannedFault::failed_call:
      return "failed_call";
    case PlannedFault::power_cut:
      return "power_cut";
  }
  return "?";
}

void learn_lives(RunLives& lives, const HistoryOutcome& outcome) {
  for (const RunRecord& run : outcome.runs) {
    const Operation& op = run.planned;
    if (run.phase != Phase::history || run.ending != Ending::completed || op.fault != Fault::none ||
        op.call_fault != CallFault::none) {
      continue;
    }
    lives.add(run.command, run.life);
  }
}

Landing Tally::all_landings() const {
  Landing all;
  for (const auto& [fault, landing] : landings) {
    all.planned += landing.planned;
    all.landed += landing.landed;
  }
  return all;
}

void Tally::add(const HistoryOutcome& outcome) {
  ++histories;
  if (outcome.power_cut) ++power_cuts;
  std::set<int> shown;
  for (const RunRecord& run : outcome.runs) {
    if (run.phase == Phase::history && run.ending != Ending::cut_short) {
      if (const auto fault = planned_fault(run)) {
        Landing& landing = landings[fault->first];
        ++landing.planned;
        if (fault->second) ++landing.landed;
      }
    }
    ++product_runs;
    if (run.past_output_limit()) ++past_output_limit;
    if (run.ending == Ending::killed) ++kills;
    if (run.paused) ++pauses;
    if (run.stalled) ++stalls;
    if (run.crashed && run.planned.call_fault != CallFault::power_cut) ++crash_points;
    if (run.failed_call) ++failed_calls;
    if (run.command == Command::deliver) ++messages_sent;
    if (run.command == Command::deliver) continue;
    for (const std::string_view body : shown_bodies(run.output()))
      if (const auto number = body_number(body)) shown.insert(*number);
  }
  messages_shown += shown.size();
}

void Tally::report(const Finding& finding) {
  violations.clear();
  for (const Violation& violation : finding.violations)
    ++violations[violation.kind];
}

bool time_left(const ExploreSettings& settings) {
  return !settings.history.deadline || Clock::now() < *settings.history.deadline;
}

std::chrono::seconds shrink_budget(std::chrono::seconds duration) {
  return std::clamp(duration / 2, std::chrono::seconds(10), std::chrono::seconds(60));
}

std::optional<Finding> explore_histories(const ExploreSettings& given, Tally& tally,
                                         const Progress& progress) {
  ExploreSettings settings = given;
  const Clock::time_point end = Clock::now() + settings.duration;
  settings.history.deadline = end;
  // A violation whose history did not violate again when run for its evidence came from a rare
  // timing, and its replay command would seldom find it. It is kept, and reported if nothing
  // better comes, while the exploration looks on for one that does violate again.
  std::optional<Finding> not_reproduced;
  for (std::uint64_t index = 0; Clock::now() < end; ++index) {
    const Plan plan = plan_history(history_seed(settings.seed, index), settings.plan);
    Judged judged = run_and_judge(plan, settings.history, settings, tally);
    learn_lives(settings.plan.lives, judged.outcome);
    if (!judged.violations.empty()) {
      ++tally.violating_histories;
      if (settings.standing) settings.standing->count(tally);
      const Clock::duration found_after = Clock::now() - (end - settings.duration);
      Finding finding = shrink_and_show(plan, std::move(judged), settings, tally, found_after);
      if (finding.reproduced) return finding;
      if (!not_reproduced) {
        not_reproduced = std::move(finding);
        if (settings.standing) settings.standing->keep();
      }
    }
    if (progress) progress(tally, std::max(end - Clock::now(), Clock::duration::zero()));
  }
  return not_reproduced;
}

std::optional<Finding> replay_history(const Plan& plan, const ExploreSettings& settings,
                                      Tally& tally) {
  // Each try gathers its evidence, so the one that violates is the one reported.
  HistorySettings history = with_evidence(settings);
  if (settings.keep_home) {
    history.keep_home_if = [&](const HistoryOutcome& ended) { return !judge(plan, ended).empty(); };
  }
  const Clock::time_point start = Clock::now();
  for (int attempt = 0; attempt < replay_tries; ++attempt) {
    Judged judged = run_and_judge(plan, history, settings, tally);
    if (judged.violations.empty()) continue;
    ++tally.violating_histories;
    Finding finding = found_in(plan, std::move(judged));
    finding.found_after = Clock::now() - start;
    if (settings.standing) {
      settings.standing->count(tally);
      settings.standing->current(finding);
    }
    return finding;
  }
  return std::nullopt;
}

void Standing::count(const Tally& tally) {
  const std::scoped_lock lock(mutex_);
  tally_ = tally;
}

void Standing::current(const Finding& finding) {
  const std::scoped_lock lock(mutex_);
  current_ = finding;
}

void Standing::keep() {
  const std::scoped_lock lock(mutex_);
  if (!kept_) kept_ = std::move(current_);
  current_.reset();
}

Standing::Snapshot Standing::snapshot() const {
  const std::scoped_lock lock(mutex_);
  Snapshot taken{tally_, {}};
  if (kept_) taken.findings.push_back(*kept_);
  if (current_) taken.findings.push_back(*current_);
  return taken;
}

}  // namespace explore
