#include "home_removal.hpp"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "common/blocked_signals.hpp"
#include "common/never_destroyed.hpp"
#include "interruption.hpp"
#include "sandbox.hpp"

namespace hook_chain {

namespace {

std::atomic<bool> in_background{false};
// Set once the removal thread has been joined at the process's end: a home released after that
// (by a static destructor, say) is removed at once.
std::atomic<bool> removal_thread_ended{false};

// One thread that removes the homes handed to it, oldest first. Made at the first hand-over and
// never destroyed; finish_removals() drains and joins it at the process's end.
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

  ~RemovalThread() = default;

  // Removes what is queued, then ends the thread.
  void finish() noexcept {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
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

std::atomic<RemovalThread*> started_removal{nullptr};

RemovalThread& removal_thread() {
  static posix::NeverDestroyed<RemovalThread> removal;
  started_removal = &removal.get();
  return removal.get();
}

// At exit, however the process ends normally (a return from main, or the harness's exit with a
// failure status).
extern "C" void finish_removals_at_exit() {
  finish_removals();
}

}  // namespace

void remove_released_homes_in_background() {
  if (in_background.exchange(true)) return;
  if (std::atexit(finish_removals_at_exit) != 0) {
    // Without the hand-over's end at exit the queue could be cut short: remove at once instead.
    in_background = false;
    std::fprintf(stderr, "hook_chain: removing homes at once: no room for an exit handler\n");
  }
}

void finish_removals() noexcept {
  // No interruption from here on: its clean-up and this end would walk the same homes.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    sigaddset(&interrupts, signal_number);
  ::pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
  if (RemovalThread* removal = started_removal.load(); removal != nullptr) removal->finish();
  removal_thread_ended = true;
}

void remove_released_home(const std::filesystem::path& path) noexcept {
  if (in_background && !removal_thread_ended) {
    try {
      removal_thread().hand_over(path);
      return;
    } catch (const std::exception& error) {
      // No thread or no memory for the hand-over: the home is removed now instead.
      std::fprintf(stderr, "hook_chain: removing %s at once: %s\n", path.c_str(), error.what());
    }
  }
  interruption::remove_directory(path);
}

}  // namespace hook_chain
