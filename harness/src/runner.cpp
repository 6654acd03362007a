#include "runner.hpp"

#include <algorithm>
#include <deque>
#include <list>
#include <thread>

#include "failure_report.hpp"
#include "outcome_queue.hpp"
#include "run_one_test.hpp"

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

struct RunningTest {
  std::size_t slot;
  const TestDescriptor* test;
  Clock::time_point started;
  bool notice_given = false;
  std::jthread thread;  // joined before the entry goes, also when the report throws
};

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

// The worker's whole life; whatever goes wrong inside still reaches the main thread as an outcome.
void work(const TestDescriptor& test, std::size_t slot, SingleRunSettings settings,
          FailureReporter& reporter, OutcomeQueue& queue) {
  CompletedTest result;
  try {
    result = run_one_test(test, settings, reporter);
  } catch (const std::exception& error) {
    result.test = &test;
    result.outcome = Outcome::failed;
    result.failure_message = std::string("the harness could not run the test: ") + error.what();
    result.captured_output = result.failure_message + "\n";
  }
  queue.post({slot, std::move(result)});
}

class PlanRun {
 public:
  PlanRun(const RunnerSettings& settings, ReportFormatter& formatter, std::ostream& console_err)
      : settings_(settings), formatter_(formatter), reporter_(console_err) {}

  RunTotals run(const std::vector<SelectedTest>& plan, std::size_t filtered_out,
                std::optional<std::uint64_t> shuffle_seed);

 private:
  void start_tests(const std::vector<SelectedTest>& plan);
  void take_outcomes();
  void give_slow_notices();
  void record(CompletedTest result);
  bool parallel() const { return settings_.threads > 1; }

  const RunnerSettings& settings_;
  ReportFormatter& formatter_;
  FailureReporter reporter_;
  OutcomeQueue queue_;  // declared before the threads that post to it, so it outlives them
  std::deque<CompletedTest> results_;
  std::list<RunningTest> running_;
  std::size_t next_ = 0;
  std::size_t next_slot_ = 0;
  bool stop_starting_ = false;
  RunTotals totals_;
};

RunTotals PlanRun::run(const std::vector<SelectedTest>& plan, std::size_t filtered_out,
                       std::optional<std::uint64_t> shuffle_seed) {
  const auto started = Clock::now();
  totals_.filtered_out = filtered_out;
  formatter_.run_started(plan.size(), shuffle_seed);
  for (;;) {
    start_tests(plan);
    if (running_.empty()) break;
    take_outcomes();
    if (parallel()) give_slow_notices();
  }
  FinishedRun finished;
  finished.totals = totals_;
  finished.elapsed = Clock::now() - started;
  for (const CompletedTest& result : results_)
    finished.results.push_back(&result);
  formatter_.run_finished(finished);
  return totals_;
}

void PlanRun::start_tests(const std::vector<SelectedTest>& plan) {
  while (!stop_starting_ && next_ < plan.size() && running_.size() < settings_.threads) {
    const SelectedTest& entry = plan[next_++];
    formatter_.test_started(*entry.test);
    if (!entry.run) {
      CompletedTest ignored;
      ignored.test = entry.test;
      ignored.outcome = Outcome::ignored;
      record(std::move(ignored));
      continue;
    }
    const SingleRunSettings single{settings_.capture,
                                   time_limit_for(*entry.test, settings_.time_limits)};
    RunningTest& running = running_.emplace_back(
        RunningTest{next_slot_++, entry.test, Clock::now(), false, std::jthread()});
    running.thread = std::jthread(work, std::cref(*entry.test), running.slot, single,
                                  std::ref(reporter_), std::ref(queue_));
  }
}

void PlanRun::take_outcomes() {
  auto deadline = Clock::time_point::max();
  if (parallel()) {
    for (const RunningTest& running : running_) {
      if (!running.notice_given) {
        deadline = std::min(deadline, running.started + settings_.slow_test_notice);
      }
    }
  }
  for (PostedOutcome& posted : queue_.take_until(deadline)) {
    const auto finished = std::find_if(running_.begin(), running_.end(), [&](const auto& running) {
      return running.slot == posted.slot;
    });
    running_.erase(finished);  // joins the worker, which has nothing left to do
    record(std::move(posted.result));
  }
}

void PlanRun::give_slow_notices() {
  const auto now = Clock::now();
  const auto threshold =
      std::chrono::duration_cast<std::chrono::seconds>(settings_.slow_test_notice);
  for (RunningTest& running : running_) {
    if (running.notice_given || now - running.started < settings_.slow_test_notice) continue;
    running.notice_given = true;
    formatter_.test_still_running(*running.test, threshold);
  }
}

void PlanRun::record(CompletedTest result) {
  switch (result.outcome) {
    case Outcome::passed:
      ++totals_.passed;
      break;
    case Outcome::failed:
      ++totals_.failed;
      if (settings_.fail_fast) stop_starting_ = true;
      break;
    case Outcome::ignored:
      ++totals_.ignored;
      break;
  }
  results_.push_back(std::move(result));
  formatter_.test_finished(results_.back());
}

}  // namespace

RunTotals run_plan(const std::vector<SelectedTest>& plan, std::size_t filtered_out,
                   std::optional<std::uint64_t> shuffle_seed, const RunnerSettings& settings,
                   ReportFormatter& formatter, std::ostream& console_err) {
  PlanRun run(settings, formatter, console_err);
  return run.run(plan, filtered_out, shuffle_seed);
}

}  // namespace harness
