#include "runner.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "failure_report.hpp"
#include "interrupt_channel.hpp"
#include "outcome_queue.hpp"
#include "run_one_test.hpp"

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::chrono::nanoseconds> time_limit_for(const TestDescriptor& test,
                                                       const std::optional<TimeLimits>& limits) {
  if (!limits) return std::nullopt;
  switch (test.kind) {
    case TestKind::unit:
      return limits->unit;
    case TestKind::integration:
      return limits->integration;
    case TestKind::documentation:
      return limits->documentation;
  }
  return std::nullopt;
}

// Whatever goes wrong inside still reaches the main thread as an outcome.
CompletedTest run_guarded(const TestDescriptor& test, const RunnerSettings& settings,
                          FailureReporter& reporter) {
  try {
    return run_one_test(test, {settings.capture, time_limit_for(test, settings.time_limits)},
                        reporter);
  } catch (const std::exception& error) {
    CompletedTest result;
    result.test = &test;
    result.outcome = Outcome::failed;
    result.failure_message = std::string("the harness could not run the test: ") + error.what();
    result.captured_output = result.failure_message + "\n";
    return result;
  }
}

// A worker's whole life: one test after another until the plan is used up. Each test leaves no
// thread-local state behind (run_one_test restores the capture routing), so the next one starts
// as it would on a fresh thread.
void work(std::size_t worker, const std::vector<SelectedTest>& plan, const RunnerSettings& settings,
          FailureReporter& reporter, OutcomeQueue& queue) {
  std::optional<std::size_t> next = queue.post_and_take(worker, nullptr);
  while (next) {
    CompletedTest result = run_guarded(*plan[*next].test, settings, reporter);
    next = queue.post_and_take(worker, &result);
  }
}

// Long-lived workers, started once per run. Leaving the scope early (the report failed) stops
// the starting of tests and waits for the running ones.
class WorkerPool {
 public:
  WorkerPool(std::size_t count, const std::vector<SelectedTest>& plan,
             const RunnerSettings& settings, FailureReporter& reporter, OutcomeQueue& queue)
      : queue_(queue) {
    threads_.reserve(count);
    try {
      for (std::size_t worker = 0; worker < count; ++worker) {
        threads_.emplace_back(work, worker, std::cref(plan), std::cref(settings),
                              std::ref(reporter), std::ref(queue));
      }
    } catch (...) {
      queue_.stop();
      throw;  // the threads already started are joined as threads_ goes
    }
  }
  ~WorkerPool() { queue_.stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  OutcomeQueue& queue_;
  std::vector<std::jthread> threads_;
};

class PlanRun {
 public:
  PlanRun(const std::vector<SelectedTest>& plan, const RunnerSettings& settings,
          ReportFormatter& formatter, std::ostream& console_err)
      : plan_(plan),
        settings_(settings),
        formatter_(formatter),
        reporter_(console_err, settings.backtrace_switch) {}

  RunTotals run(std::size_t filtered_out, std::optional<std::uint64_t> shuffle_seed);

 private:
  // What the report has said of each test of the plan so far.
  enum Progress : std::uint8_t { nothing = 0, started = 1, notice_given = 2, ended = 4 };

  void take_batches(OutcomeQueue& queue);
  FinishedRun finished_run(Clock::time_point started_at) const;
  [[noreturn]] void close_interrupted(Clock::time_point started_at) noexcept;
  void announce_start(std::size_t plan_index);
  void record(PostedOutcome& posted);
  Clock::time_point give_slow_notices(const std::vector<RunningTest>& running);
  bool parallel() const { return settings_.threads > 1; }

  const std::vector<SelectedTest>& plan_;
  const RunnerSettings& settings_;
  ReportFormatter& formatter_;
  FailureReporter reporter_;  // declared before the pool's threads use it, so it outlives them
  std::vector<CompletedTest> results_;  // reserved for the whole plan: pointers into it hold
  std::vector<std::uint8_t> progress_;
  RunTotals totals_;
  bool interrupted_ = false;
};

RunTotals PlanRun::run(std::size_t filtered_out, std::optional<std::uint64_t> shuffle_seed) {
  const auto started_at = Clock::now();
  totals_.filtered_out = filtered_out;
  results_.reserve(plan_.size());
  progress_.assign(plan_.size(), Progress::nothing);
  formatter_.run_started(plan_.size(), shuffle_seed);

  const std::size_t workers = std::min(settings_.threads, plan_.size());
  // Debugging one test at a time without capture: its output must follow its name.
  const bool hold_starts = !settings_.capture && !parallel();
  OutcomeQueue queue(plan_, workers, settings_.fail_fast, hold_starts);
  // From before the run until the summary is out: an interrupt between the run's end and the
  // summary's last byte lets the summary finish rather than cut it.
  const SummaryInProgress summary;
  {
    const InterruptibleRun interruptible(queue);
    const WorkerPool pool(workers, plan_, settings_, reporter_, queue);
    take_batches(queue);
    // Inside the pool's scope: its workers may be held by what the interruption takes away.
    if (interrupted_) close_interrupted(started_at);
  }
  if (settings_.before_summary) settings_.before_summary();
  formatter_.run_finished(finished_run(started_at));
  formatter_.flush();
  return totals_;
}

FinishedRun PlanRun::finished_run(Clock::time_point started_at) const {
  FinishedRun finished;
  finished.totals = totals_;
  finished.elapsed = Clock::now() - started_at;
  finished.interrupted = interrupted_;
  finished.results.reserve(results_.size());
  for (const CompletedTest& result : results_)
    finished.results.push_back(&result);
  if (interrupted_) {
    for (std::size_t i = 0; i < plan_.size(); ++i) {
      if (plan_[i].run && !(progress_[i] & Progress::ended))
        finished.unfinished.push_back(plan_[i].test);
    }
  }
  return finished;
}

// The report keeps what had finished; a report that cannot be written any more is no reason to
// keep the interruption waiting.
void PlanRun::close_interrupted(Clock::time_point started_at) noexcept {
  try {
    formatter_.run_finished(finished_run(started_at));
    formatter_.flush();
  } catch (...) {
  }
  report_closed();
  wait_for_the_end();
}

// The report is written here alone, batch by batch. A test's start is announced before its
// outcome, and the tests running when the main thread goes to wait are announced, and the report
// flushed, before it waits, so a reader sees what is running.
void PlanRun::take_batches(OutcomeQueue& queue) {
  OutcomeBatch batch;
  auto deadline = Clock::time_point::max();
  formatter_.flush();
  for (;;) {
    queue.take(batch, deadline);
    for (PostedOutcome& posted : batch.outcomes)
      record(posted);
    batch.outcomes.clear();
    if (batch.interrupted) {
      interrupted_ = true;
      return;
    }
    for (const RunningTest& running : batch.running)
      announce_start(running.plan_index);
    if (batch.all_workers_done) return;
    if (parallel()) deadline = give_slow_notices(batch.running);
    formatter_.flush();
    queue.clear(batch.running);
  }
}

void PlanRun::announce_start(std::size_t plan_index) {
  if (progress_[plan_index] & Progress::started) return;
  progress_[plan_index] |= Progress::started;
  formatter_.test_started(*plan_[plan_index].test);
}

void PlanRun::record(PostedOutcome& posted) {
  announce_start(posted.plan_index);
  progress_[posted.plan_index] |= Progress::ended;
  switch (posted.result.outcome) {
    case Outcome::passed:
      ++totals_.passed;
      break;
    case Outcome::failed:
      ++totals_.failed;  // with fail-fast, the queue has stopped starting tests already
      break;
    case Outcome::ignored:
      ++totals_.ignored;
      break;
  }
  results_.push_back(std::move(posted.result));
  formatter_.test_finished(results_.back());
}

// Returns when the next notice falls due.
Clock::time_point PlanRun::give_slow_notices(const std::vector<RunningTest>& running) {
  const auto now = Clock::now();
  const auto threshold =
      std::chrono::duration_cast<std::chrono::seconds>(settings_.slow_test_notice);
  auto next_due = Clock::time_point::max();
  for (const RunningTest& test : running) {
    if (progress_[test.plan_index] & Progress::notice_given) continue;
    const auto due = test.started + settings_.slow_test_notice;
    if (now < due) {
      next_due = std::min(next_due, due);
      continue;
    }
    progress_[test.plan_index] |= Progress::notice_given;
    formatter_.test_still_running(*plan_[test.plan_index].test, threshold);
  }
  return next_due;
}

}  // namespace

RunTotals run_plan(const std::vector<SelectedTest>& plan, std::size_t filtered_out,
                   std::optional<std::uint64_t> shuffle_seed, const RunnerSettings& settings,
                   ReportFormatter& formatter, std::ostream& console_err) {
  PlanRun run(plan, settings, formatter, console_err);
  return run.run(filtered_out, shuffle_seed);
}

}  // namespace harness
