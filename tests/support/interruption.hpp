// Cleanup when the suite is interrupted. Every live sandbox home and every running product's
// process group is recorded here; on SIGINT or SIGTERM a watcher thread kills those groups,
// removes those homes and ends the process with 128 + the signal number (130, 143). The
// handler is installed the first time anything is recorded, so the suite's main needs nothing.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>

#include "common/child_process.hpp"

namespace hook_chain::interruption {

// Holding the registry keeps the watcher from cleaning up between the creation of a resource
// and its recording: create and record while holding it.
class Hold {
 public:
  Hold();

 private:
  std::unique_lock<std::mutex> lock_;
};

void record_directory(const std::filesystem::path& path, const Hold& hold);
void forget_directory(const std::filesystem::path& path) noexcept;
// Removes a recorded directory and forgets it. An interrupt that comes meanwhile waits (bounded)
// for the removal to end before it removes what is still recorded, so the two never walk the
// same tree at once.
void remove_directory(const std::filesystem::path& path) noexcept;

// `group` is the process group id of a product that has not been reaped yet, so the id cannot
// have been reused; forget it before reaping.
void record_process_group(pid_t group, const Hold& hold);
void forget_process_group(pid_t group) noexcept;

// Records every child it sees started, so SIGINT or SIGTERM kills its group: started and
// recorded under one hold, and forgotten before it is reaped.
class ProcessGroupRecord final : public child_process::SpawnObserver {
 public:
  void around_spawn(const std::function<pid_t()>& spawn) override {
    const Hold hold;
    record_process_group(spawn(), hold);
  }
  void before_reap(pid_t pid) noexcept override { forget_process_group(pid); }
};

}  // namespace hook_chain::interruption
