// Cleanup when the suite is interrupted. Every live sandbox home and every running product's
// process group is recorded here. On SIGINT, SIGTERM, SIGHUP or SIGQUIT the harness's interrupt
// hook (harness/interrupt.hpp) stops the run, then this clean-up kills those groups and what the
// products left running and removes those homes (keeping, and naming on standard error, those
// kept for the developer); the harness then closes its report with the tests that finished and
// ends the process by the same signal. The clean-up is registered the first time anything is
// recorded, so the suite's main needs nothing. The thread that removes released homes in the
// background lives here too, so that one never-destroyed object holds what the clean-up reaches;
// the harness's shutdown drains it.
//
// The registry's lock is held only to record, forget or look: never across work that can block
// (SQL, file writes, removal), so an interruption is never kept waiting by a hung step.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>

#include "common/child_process.hpp"

namespace support::interruption {

// Holding the registry keeps the watcher from cleaning up between the creation of a resource
// and its recording: create and record while holding it, and nothing more.
class Hold {
 public:
  Hold();

 private:
  std::unique_lock<std::mutex> lock_;
};

// A step that writes into a sandbox home (a fixture file, a SQL statement). None starts once the
// clean-up has begun; the clean-up waits, within a bound, for those under way to end before it
// removes the homes, so a step that hangs delays it by that bound at most.
class Step {
 public:
  Step();
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
};

void record_directory(const std::filesystem::path& path, const Hold& hold);
void forget_directory(const std::filesystem::path& path) noexcept;
// A recorded directory that an interruption keeps, and names, instead of removing it.
void keep_directory(const std::filesystem::path& path) noexcept;
// Removes a recorded directory and forgets it. An interrupt that comes meanwhile waits (bounded)
// for the removal to end before it removes what is still recorded, so the two never walk the
// same tree at once.
void remove_directory(const std::filesystem::path& path) noexcept;

// Hands a recorded directory to the removal thread (started at the first hand-over), which
// removes it as remove_directory() does, oldest first. False when it cannot take it (no thread,
// no memory, or finish_removals() has begun): the caller removes it at once.
bool remove_directory_later(const std::filesystem::path& path) noexcept;
// Removes what is still handed over and ends the removal thread; hand-overs are refused from
// now on. For the shutdown's step, once no test runs.
void finish_removals() noexcept;

// `group` is the process group id of a product that has not been reaped yet, so the id cannot
// have been reused; forget it before reaping.
void record_process_group(pid_t group, const Hold& hold);
void forget_process_group(pid_t group) noexcept;

// Records the child it sees started, so an interruption kills its group: started and recorded
// under one hold, and forgotten before it is reaped.
class ProcessGroupRecord final : public common::child_process::SpawnObserver {
 public:
  void around_spawn(const std::function<pid_t()>& spawn) override {
    const Hold hold;
    pid_ = spawn();
    record_process_group(pid_, hold);
  }
  void before_reap(pid_t pid) noexcept override { forget_process_group(pid); }
  // The child last started, or -1.
  pid_t pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace support::interruption
