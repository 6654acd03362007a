// The power of one history's machine. Runs start while it is on. A cut kills every run under way
// at once, waits for all of them to end, and sets every regular file under the home back to what
// a disk holds after a power loss (durable_files.hpp); then the power comes back on and the
// history goes on. Until its cut, a history that plans one has every run's syncs recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "common/durable_files.hpp"
#include "support/running_groups.hpp"
#include "support/sandbox.hpp"

namespace explore {

class PowerSupply {
 public:
  // `cut_planned`: syncs are recorded from now on, the files as they stand counting as synced.
  // Throws std::system_error when the durable copies cannot be laid out.
  PowerSupply(const std::filesystem::path& home, bool cut_planned);
  PowerSupply(const PowerSupply&) = delete;
  PowerSupply& operator=(const PowerSupply&) = delete;

  // A run under way, from before its start to after its end (its leftovers reaped).
  class Run {
   public:
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run();
    // The power was cut while it was under way.
    bool met_the_cut() const;
    // Where its syncs are recorded, or null: a cut is no longer to come.
    common::DurableFiles* durable_files() const noexcept { return durable_; }

   private:
    friend class PowerSupply;
    Run(PowerSupply& supply, int cuts_seen, common::DurableFiles* durable) noexcept
        : supply_(&supply), cuts_seen_(cuts_seen), durable_(durable) {}
    void end() noexcept;
    PowerSupply* supply_;
    int cuts_seen_;
    common::DurableFiles* durable_;
  };

  // Waits while a cut is under way.
  Run start_run();
  support::RunningGroups& groups() noexcept { return groups_; }

  // Kills every run under way, and every run that starts before the power is back, for the run
  // `by` that reached the cut. Safe on that run's trap thread; a second call changes nothing.
  void cut(const Run& by) noexcept;
  // What a completed cut did: the files whose content changed, and the instant the power came
  // back, taken before any run could start again, so that every run that starts after the cut
  // starts at or after it.
  struct CutEnd {
    std::vector<common::SetBack> set_back;
    std::chrono::steady_clock::time_point power_back;
  };
  // Once the cutting run `own` has ended: ends it, waits for the others, sets the files back and
  // turns the power on again. A cutting run that ends without it (its history failed) turns the
  // power on, so that no run waits for ever.
  CutEnd complete_cut(Run& own);
  // No cut is to come: syncs are no longer recorded, for runs that start from now on.
  void no_more_cuts() noexcept;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int live_ = 0;
  int cuts_ = 0;
  bool cutting_ = false;
  const Run* cutter_ = nullptr;
  support::RunningGroups groups_;
  // The durable copies live in a sandbox directory of their own, outside the home.
  std::optional<support::SandboxHome> shadow_;
  std::optional<common::DurableFiles> durable_;
  bool recording_ = false;
};

}  // namespace explore
