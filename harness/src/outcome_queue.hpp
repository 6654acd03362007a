// Worker threads post finished tests here; the run's main thread takes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "test_outcome.hpp"

namespace harness {

struct PostedOutcome {
  std::size_t slot;  // which running test this is
  CompletedTest result;
};

class OutcomeQueue {
 public:
  void post(PostedOutcome outcome) {
    {
      const std::scoped_lock lock(mutex_);
      posted_.push_back(std::move(outcome));
    }
    arrived_.notify_one();
  }

  // Everything posted so far, waiting until something arrives or `deadline` passes.
  std::deque<PostedOutcome> take_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const auto has_posts = [this] { return !posted_.empty(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      arrived_.wait(lock, has_posts);  // no deadline: avoids overflowing the clock conversion
    } else {
      arrived_.wait_until(lock, deadline, has_posts);
    }
    return std::exchange(posted_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<PostedOutcome> posted_;
};

}  // namespace harness
