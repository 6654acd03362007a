#include "support/interruption/interruption.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "common/blocked_signals.hpp"
#include "common/child_process.hpp"
#include "common/never_destroyed.hpp"
#include "harness/interrupt.hpp"
#include "support/reading/held_home.hpp"
#include "support/reading/tree_removal.hpp"

namespace support::interruption {

namespace {

using Clock = std::chrono::steady_clock;

// The homes handed to the removal thread, which removes them oldest first. The thread starts
// at the first hand-over and ends with finish_removals().
struct Removals {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::filesystem::path> queue;
  bool stopping = false;
  std::thread thread;
};

// The suite's state that an interruption reaches (beside the held homes, which reading/ keeps),
// in one object.
struct Registry {
  std::mutex mutex;
  std::map<std::filesystem::path, bool> directories;  // and whether an interruption keeps it
  std::set<pid_t> process_groups;
  // Removals by remove_directory() and steps that started before the watcher took the mutex.
  // Raised under the mutex, lowered without it: one under way ends even while the watcher holds
  // it.
  std::atomic<int> removals_under_way{0};
  std::atomic<int> steps_under_way{0};
  Removals removals;
};

// Never destroyed: the interrupt watcher reaches it on a signal during the process's end.
Registry& registry() {
  static common::NeverDestroyed<Registry> instance;
  return instance.get();
}

void pause_briefly() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Exited, looked at without reaping: the owner reaps it, so the id stays its until then and no
// other process can take it while the watcher kills by it.
bool exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid != 0;
}

// The suite's part of an interruption; the harness has stopped the run before it, and closes the
// report and ends the process by the signal after it.
void clean_up(int) {
  Registry& state = registry();
  // Never released: the process ends while holding it, so nothing new starts meanwhile. Nothing
  // that holds it blocks, so it comes at once.
  state.mutex.lock();
  for (const pid_t group : state.process_groups)
    ::kill(-group, SIGKILL);
  // A dying product could still write into a home being removed: wait for each to exit, bounded,
  // so a process stuck in the kernel cannot keep the suite from ending.
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  for (const pid_t group : state.process_groups) {
    while (!exited(group) && Clock::now() < give_up)
      pause_briefly();
  }
  // What the products left running outside their groups goes too.
  try {
    common::child_process::collect_adopted(
        [](const common::child_process::AdoptedProcess&) { return true; }, 0,
        std::chrono::seconds(1));
  } catch (...) {
    // Ending the run matters more; the homes are still removed.
  }
  // A step or a removal under way is left to end, within a bound, rather than have a home walked
  // by two at once or written into after its removal.
  const auto steps_give_up = Clock::now() + std::chrono::seconds(2);
  while ((state.removals_under_way.load() > 0 || state.steps_under_way.load() > 0) &&
         Clock::now() < steps_give_up) {
    pause_briefly();
  }
  for (const auto& [directory, kept] : state.directories) {
    if (kept) {
      std::fprintf(stderr, "hook_chain: the sandbox home of a failed test is kept: %s\n",
                   directory.c_str());
      continue;
    }
    // A second try catches anything a step that was under way when the signal came still wrote.
    for (int attempt = 0; attempt < 3 && !remove_tree(directory); ++attempt) {
    }
    let_go_of_home(directory);
  }
}

void ensure_handler_installed() {
  static std::once_flag once;
  // A failed installation throws, and the next call tries again.
  std::call_once(once, [] { harness::on_interrupt(clean_up); });
}

}  // namespace

Hold::Hold() {
  ensure_handler_installed();
  lock_ = std::unique_lock(registry().mutex);
}

Step::Step() {
  ensure_handler_installed();
  Registry& state = registry();
  const std::lock_guard lock(state.mutex);
  ++state.steps_under_way;
}

Step::~Step() {
  --registry().steps_under_way;
}

void record_directory(const std::filesystem::path& path, const Hold&) {
  registry().directories.emplace(path, false);
}

void keep_directory(const std::filesystem::path& path) noexcept {
  Registry& state = registry();
  const std::lock_guard lock(state.mutex);
  if (const auto found = state.directories.find(path); found != state.directories.end()) {
    found->second = true;
  }
}

void forget_directory(const std::filesystem::path& path) noexcept {
  Registry& state = registry();
  const std::lock_guard lock(state.mutex);
  state.directories.erase(path);
}

void remove_directory(const std::filesystem::path& path) noexcept {
  Registry& state = registry();
  {
    const std::lock_guard lock(state.mutex);
    ++state.removals_under_way;
  }
  remove_tree(path);
  let_go_of_home(path);
  --state.removals_under_way;
  forget_directory(path);
}

namespace {

void remove_until_stopped(Removals& removals) noexcept {
  std::unique_lock lock(removals.mutex);
  for (;;) {
    removals.ready.wait(lock, [&] { return removals.stopping || !removals.queue.empty(); });
    if (removals.queue.empty()) return;  // stopping, and nothing left
    const std::filesystem::path path = std::move(removals.queue.front());
    removals.queue.pop_front();
    lock.unlock();
    remove_directory(path);
    lock.lock();
  }
}

}  // namespace

bool remove_directory_later(const std::filesystem::path& path) noexcept {
  Removals& removals = registry().removals;
  try {
    {
      const std::lock_guard lock(removals.mutex);
      if (removals.stopping) return false;
      if (!removals.thread.joinable()) {
        // No signal is ever delivered to this thread: the interrupt watcher owns them, and a
        // removal is never cut short by one.
        sigset_t all;
        sigfillset(&all);
        const common::BlockedSignals blocked_while_starting(all, "blocking signals for removal");
        removals.thread = std::thread(remove_until_stopped, std::ref(removals));
      }
      removals.queue.push_back(path);
    }
    removals.ready.notify_one();
    return true;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "hook_chain: removing %s at once: %s\n", path.c_str(), error.what());
    return false;
  }
}

void finish_removals() noexcept {
  Removals& removals = registry().removals;
  {
    const std::lock_guard lock(removals.mutex);
    if (removals.stopping) return;
    removals.stopping = true;
  }
  removals.ready.notify_one();
  if (removals.thread.joinable()) removals.thread.join();
}

void record_process_group(pid_t group, const Hold&) {
  registry().process_groups.insert(group);
}

void forget_process_group(pid_t group) noexcept {
  Registry& state = registry();
  const std::lock_guard lock(state.mutex);
  state.process_groups.erase(group);
}

}  // namespace support::interruption
