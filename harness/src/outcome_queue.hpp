// Where a run's worker threads and its main thread meet. A worker posts the outcome of the test it
// finished and takes the next test of the plan in one step; the main thread takes everything posted
// since it last looked in one go, together with the tests running at that moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "options.hpp"
#include "test_outcome.hpp"

namespace harness {

struct PostedOutcome {
  std::size_t plan_index;
  CompletedTest result;
};

struct RunningTest {
  std::size_t plan_index;
  std::chrono::steady_clock::time_point started;
  bool cleared = false;  // the report has shown it; matters only while starts are held back
};

// What the main thread takes per wake-up. Reused from one wake-up to the next, so that once the
// vectors have grown, taking a batch allocates nothing.
struct OutcomeBatch {
  std::vector<PostedOutcome> outcomes;
  std::vector<RunningTest> running;
  bool all_workers_done = false;
  bool interrupted = false;  // the run was interrupted: nothing more will be posted
};

class OutcomeQueue {
 public:
  // With `hold_starts`, a taken test runs only once the main thread has cleared it, so that the
  // report can show it first (a test writing straight to the console comes after its name).
  OutcomeQueue(const std::vector<SelectedTest>& plan, std::size_t workers, bool fail_fast,
               bool hold_starts)
      : plan_(plan), fail_fast_(fail_fast), hold_starts_(hold_starts), running_(workers) {}

  // Worker side. Posts `finished` (the outcome of the worker's previous test, if any) and takes
  // the next test to run, reporting the tests on the way that are not to run as ignored. Returns
  // the plan index of the taken test, or nothing once the plan is used up or starting has stopped.
  std::optional<std::size_t> post_and_take(std::size_t worker, CompletedTest* finished) {
    std::unique_lock lock(mutex_);
    if (finished != nullptr) {
      const std::size_t plan_index = running_[worker]->plan_index;
      if (fail_fast_ && finished->outcome == Outcome::failed) stopped_ = true;
      if (!interrupted_) posted_.push_back({plan_index, std::move(*finished)});
      running_[worker].reset();
    }
    const std::optional<std::size_t> taken = take_next(worker);
    if (!taken) ++workers_done_;
    ++changes_;
    lock.unlock();
    arrived_.notify_one();
    if (taken && hold_starts_) {
      lock.lock();
      if (!wait_until_cleared(lock, worker)) return std::nullopt;
    }
    return taken;
  }

  // Main side. Waits until a worker posted, started or finished, or until `deadline`; then moves
  // the posted outcomes into `batch`, whose outcome list must be empty.
  void take(OutcomeBatch& batch, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const auto changed = [this] { return changes_ != seen_changes_ || all_done() || interrupted_; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      arrived_.wait(lock, changed);  // no deadline: avoids overflowing the clock conversion
    } else {
      arrived_.wait_until(lock, deadline, changed);
    }
    seen_changes_ = changes_;
    batch.outcomes.swap(posted_);
    batch.running.clear();
    for (const std::optional<RunningTest>& running : running_) {
      if (running) batch.running.push_back(*running);
    }
    batch.all_workers_done = all_done();
    batch.interrupted = interrupted_;
  }

  // Any side. No test starts after this, and the outcomes of tests still running are dropped:
  // the report keeps what had finished.
  void interrupt() {
    {
      const std::scoped_lock lock(mutex_);
      stopped_ = true;
      interrupted_ = true;
    }
    arrived_.notify_all();
    cleared_.notify_all();
  }

  // Main side, while starts are held back: the report has shown `shown`, which may run now.
  void clear(const std::vector<RunningTest>& shown) {
    if (!hold_starts_) return;
    {
      const std::scoped_lock lock(mutex_);
      for (const RunningTest& test : shown) {
        for (std::optional<RunningTest>& running : running_) {
          if (running && running->plan_index == test.plan_index) running->cleared = true;
        }
      }
    }
    cleared_.notify_all();
  }

  // No test starts after this; tests already running go on to their end.
  void stop() {
    {
      const std::scoped_lock lock(mutex_);
      stopped_ = true;
    }
    cleared_.notify_all();
  }

 private:
  std::optional<std::size_t> take_next(std::size_t worker) {
    while (!stopped_ && next_ < plan_.size()) {
      const std::size_t plan_index = next_++;
      const SelectedTest& entry = plan_[plan_index];
      if (entry.run) {
        running_[worker] = RunningTest{plan_index, std::chrono::steady_clock::now()};
        return plan_index;
      }
      CompletedTest ignored;
      ignored.test = entry.test;
      ignored.outcome = Outcome::ignored;
      posted_.push_back({plan_index, std::move(ignored)});
    }
    return std::nullopt;
  }

  bool all_done() const { return workers_done_ == running_.size(); }

  // False when the run stopped before the report showed the worker's test, which then never runs.
  bool wait_until_cleared(std::unique_lock<std::mutex>& lock, std::size_t worker) {
    cleared_.wait(lock, [&] { return stopped_ || running_[worker]->cleared; });
    if (running_[worker]->cleared) return true;
    running_[worker].reset();
    ++workers_done_;
    ++changes_;
    return false;
  }

  const std::vector<SelectedTest>& plan_;
  const bool fail_fast_;
  const bool hold_starts_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable cleared_;
  std::vector<PostedOutcome> posted_;
  std::vector<std::optional<RunningTest>> running_;  // one entry per worker
  std::size_t next_ = 0;
  bool stopped_ = false;
  bool interrupted_ = false;
  std::size_t workers_done_ = 0;
  std::size_t changes_ = 0;
  std::size_t seen_changes_ = 0;
};

}  // namespace harness
