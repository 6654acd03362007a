#include "explorer.hpp"

#include <algorithm>
#include <set>

#include "body.hpp"
#include "shrink.hpp"

namespace explore {

namespace {

using Clock = std::chrono::steady_clock;

bool has_kind(const std::vector<Violation>& violations, ViolationKind kind) {
  return std::any_of(violations.begin(), violations.end(),
                     [kind](const Violation& v) { return v.kind == kind; });
}

// The plan run once for its evidence: the end state read and, if asked, the home kept. Timing
// varies, so it is run until it shows a violation of `kind`, the kind the plan was shrunk for,
// again (the last try is kept anyway, with `found` as its violations).
Finding evidence_of(const Plan& plan, ViolationKind kind, const std::vector<Violation>& found,
                    const ExploreSettings& settings, Tally& tally, Finding finding) {
  finding.kind = kind;
  HistorySettings with_evidence = settings.history;
  with_evidence.describe_end_state = true;
  for (int attempt = 1; attempt <= replay_tries; ++attempt) {
    if (settings.keep_home) {
      // Only the history reported keeps its home.
      with_evidence.keep_home_if = [&](const HistoryOutcome& ended) {
        return attempt == replay_tries || has_kind(judge(plan, ended), kind);
      };
    }
    HistoryOutcome outcome = run_history(plan, with_evidence);
    tally.add(outcome);
    std::vector<Violation> violations = judge(plan, outcome);
    if (has_kind(violations, kind) || attempt == replay_tries) {
      finding.plan = plan;
      finding.outcome = std::move(outcome);
      finding.violations = std::move(violations);
      finding.reproduced = has_kind(finding.violations, kind);
      if (!finding.reproduced) finding.violations = found;
      return finding;
    }
  }
  return finding;
}

Finding shrink_and_show(const Plan& plan, const std::vector<Violation>& violations,
                        const ExploreSettings& settings, Tally& tally) {
  const ViolationKind kind = violations.front().kind;
  std::vector<Violation> last_found = violations;
  const auto still_violates = [&](const Plan& candidate) {
    std::vector<Violation> found;
    for (int attempt = 0; attempt < shrink_tries; ++attempt) {
      const HistoryOutcome outcome = run_history(candidate, settings.history);
      tally.add(outcome);
      found = judge(candidate, outcome);
      if (!has_kind(found, kind)) return false;
    }
    last_found = std::move(found);
    return true;
  };
  const Plan smallest =
      shrink_plan(plan, still_violates, Clock::now() + shrink_budget(settings.duration));
  Finding finding;
  finding.original_operations = plan.operations.size();
  finding.original_agents = plan.agents;
  return evidence_of(smallest, kind, last_found, settings, tally, std::move(finding));
}

}  // namespace

void Tally::add(const HistoryOutcome& outcome) {
  ++histories;
  std::set<int> shown;
  for (const RunRecord& run : outcome.runs) {
    ++product_runs;
    if (run.past_output_limit()) ++past_output_limit;
    if (run.ending == Ending::killed) ++kills;
    if (run.paused) ++pauses;
    if (run.stalled) ++stalls;
    if (run.crashed) ++crash_points;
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

std::chrono::seconds shrink_budget(std::chrono::seconds duration) {
  return std::clamp(duration / 2, std::chrono::seconds(10), std::chrono::seconds(60));
}

std::optional<Finding> explore_histories(const ExploreSettings& settings, Tally& tally,
                                         const Progress& progress) {
  const Clock::time_point end = Clock::now() + settings.duration;
  // A violation whose history did not violate again when run for its evidence came from a rare
  // timing, and its replay command would seldom find it. It is kept, and reported if nothing
  // better comes, while the exploration looks on for one that does violate again.
  std::optional<Finding> not_reproduced;
  for (std::uint64_t index = 0; Clock::now() < end; ++index) {
    const Plan plan = plan_history(history_seed(settings.seed, index), settings.plan);
    const HistoryOutcome outcome = run_history(plan, settings.history);
    tally.add(outcome);
    const std::vector<Violation> violations = judge(plan, outcome);
    if (!violations.empty()) {
      ++tally.violating_histories;
      Finding finding = shrink_and_show(plan, violations, settings, tally);
      if (finding.reproduced) return finding;
      if (!not_reproduced) not_reproduced = std::move(finding);
    }
    if (progress) progress(tally, std::max(end - Clock::now(), Clock::duration::zero()));
  }
  return not_reproduced;
}

std::optional<Finding> replay_history(const Plan& plan, const ExploreSettings& settings,
                                      Tally& tally) {
  // Each try gathers its evidence, so the one that violates is the one reported.
  HistorySettings with_evidence = settings.history;
  with_evidence.describe_end_state = true;
  if (settings.keep_home) {
    with_evidence.keep_home_if = [&](const HistoryOutcome& ended) {
      return !judge(plan, ended).empty();
    };
  }
  for (int attempt = 0; attempt < replay_tries; ++attempt) {
    HistoryOutcome outcome = run_history(plan, with_evidence);
    tally.add(outcome);
    std::vector<Violation> violations = judge(plan, outcome);
    if (violations.empty()) continue;
    ++tally.violating_histories;
    Finding finding;
    finding.kind = violations.front().kind;
    finding.original_operations = plan.operations.size();
    finding.original_agents = plan.agents;
    finding.plan = plan;
    finding.outcome = std::move(outcome);
    finding.violations = std::move(violations);
    return finding;
  }
  return std::nullopt;
}

}  // namespace explore
