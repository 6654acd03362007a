// The process groups of the runs under way in one home, so that all of them can be killed at
// once (a power cut takes every process of the machine, not one run). A group is known from its
// start until just before its product is reaped: while known, its id names no other group.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>

namespace support {

class RunningGroups {
 public:
  void add(pid_t group);
  void remove(pid_t group) noexcept;
  // SIGKILL to every group known, and to each one added from now on, until `power_on`.
  void kill_all() noexcept;
  void power_on() noexcept;

 private:
  std::mutex mutex_;
  std::set<pid_t> groups_;
  bool killing_ = false;
};

}  // namespace support
