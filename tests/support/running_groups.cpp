#include "support/running_groups.hpp"

#include <signal.h>

namespace support {

void RunningGroups::add(pid_t group) {
  const std::lock_guard lock(mutex_);
  groups_.insert(group);
  if (killing_) ::kill(-group, SIGKILL);
}

void RunningGroups::remove(pid_t group) noexcept {
  const std::lock_guard lock(mutex_);
  groups_.erase(group);
}

void RunningGroups::kill_all() noexcept {
  // Held across the kills: a group cannot be forgotten, and its product reaped, meanwhile.
  const std::lock_guard lock(mutex_);
  killing_ = true;
  for (const pid_t group : groups_)
    ::kill(-group, SIGKILL);
}

void RunningGroups::power_on() noexcept {
  const std::lock_guard lock(mutex_);
  killing_ = false;
}

}  // namespace support
