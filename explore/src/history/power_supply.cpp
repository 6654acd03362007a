/*
 * Counts a home's live runs and cuts the power to all of them at once. Runs enter through
 * start_run and leave through end; complete_cut kills the process groups, waits until no run is
 * live, then sets files back. mutex_ guards the counters and flags.
 */
#include "explore/power_supply.hpp"

#include <exception>
#include <utility>

namespace explore {

PowerSupply::PowerSupply(const std::filesystem::path& home, bool cut_planned) {
  if (!cut_planned) return;
  shadow_.emplace(support::setup_sandbox_home());
  const std::filesystem::path copies = shadow_->path() / "durable";
  std::filesystem::create_directory(copies);
  durable_.emplace(home, copies);
  recording_ = true;
}

PowerSupply::Run::~Run() {
  end();
}

void PowerSupply::Run::end() noexcept {
  if (supply_ == nullptr) return;
  {
    const std::lock_guard lock(supply_->mutex_);
    --supply_->live_;
    // A cutter that ends without complete_cut lifts the cut here, or start_run would wait forever
    // on cutting_.
    if (supply_->cutter_ == this) {
      supply_->cutter_ = nullptr;
      supply_->cutting_ = false;
      supply_->groups_.power_on();
    }
  }
  supply_->changed_.notify_all();
  supply_ = nullptr;
}

bool PowerSupply::Run::met_the_cut() const {
  if (supply_ == nullptr) return false;
  const std::lock_guard lock(supply_->mutex_);
  return supply_->cuts_ > cuts_seen_;
}

PowerSupply::Run PowerSupply::start_run() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !cutting_; });
  ++live_;
  return Run(*this, cuts_, recording_ ? &*durable_ : nullptr);
}

void PowerSupply::cut(const Run& by) noexcept {
  {
    const std::lock_guard lock(mutex_);
    if (cutting_) return;
    cutting_ = true;
    cutter_ = &by;
    ++cuts_;
  }
  groups_.kill_all();
}

PowerSupply::CutEnd PowerSupply::complete_cut(Run& own) {
  cut(own);
  {
    const std::lock_guard lock(mutex_);
    // Disowned first, so that own.end() neither clears cutting_ nor restores power while other
    // runs are still ending.
    if (cutter_ == &own) cutter_ = nullptr;
  }
  // own is counted in live_, so the wait below could never finish before it ends.
  own.end();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return live_ == 0; });
  // Every process of the home is dead (each run's leftovers were reaped before it ended).
  std::vector<common::SetBack> set_back;
  std::exception_ptr failure;
  try {
    if (durable_) set_back = durable_->power_cut();
  } catch (...) {
    // Kept until the state is reset and waiters are woken; thrown at once, it would leave cutting_
    // set.
    failure = std::current_exception();
  }
  recording_ = false;
  cutting_ = false;
  // Before any run may start: a run the judge counts as before the cut must have started before
  // the power came back.
  const auto power_back = std::chrono::steady_clock::now();
  groups_.power_on();
  lock.unlock();
  changed_.notify_all();
  if (failure) std::rethrow_exception(failure);
  return {std::move(set_back), power_back};
}

void PowerSupply::no_more_cuts() noexcept {
  const std::lock_guard lock(mutex_);
  recording_ = false;
}

}  // namespace explore
