#include "home_removal.hpp"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "common/blocked_signals.hpp"
#include "interruption.hpp"

namespace hook_chain {

namespace {

std::atomic<bool> in_background{false};
// Set once the removal thread has been joined at the process's end: a home released after that
// (by a static destructor, say) is removed at once.
std::atomic<bool> removal_thread_ended{false};

// One thread that removes the homes handed to it, oldest first. Made at the first hand-over,
// after the interruption registry it removes through, so that at the process's end it is
// destroyed, and waits for its last removal, while that registry still exists.
class RemovalThread {
 public:
  RemovalThread() {
    // No signal is ever delivered to this thread: the interrupt watcher owns them, and a
    // removal is never cut short by one.
    sigset_t all;
    sigfillset(&all);
    const posix::BlockedSignals blocked_while_starting(all, "blocking signals for removal");
    thread_ = std::thread([this] { remove_until_stopped(); });
  }

  RemovalThread(const RemovalThread&) = delete;
  RemovalThread& operator=(const RemovalThread&) = delete;

  ~RemovalThread() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
    removal_thread_ended = true;
  }

  void hand_over(std::filesystem::path path) {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(path));
    }
    ready_.notify_one();
  }

 private:
  void remove_until_stopped() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left
      const std::filesystem::path path = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      interruption::remove_directory(path);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::filesystem::path> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace

void remove_released_homes_in_background() {
  in_background = true;
}

void remove_released_home(const std::filesystem::path& path) noexcept {
  if (in_background && !removal_thread_ended) {
    try {
      static RemovalThread removal;
      removal.hand_over(path);
      return;
    } catch (const std::exception& error) {
      // No thread or no memory for the hand-over: the home is removed now instead.
      std::fprintf(stderr, "hook_chain: removing %s at once: %s\n", path.c_str(), error.what());
    }
  }
  interruption::remove_directory(path);
}

}  // namespace hook_chain
