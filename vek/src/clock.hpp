#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace vek {

inline std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Seconds since boot, suspend included: the clock leases run on. Nobody can set it, so a step of
// the wall clock neither ends a live holder's lease nor stretches a dead one's; it starts again
// at 0 with each boot.
inline std::int64_t boot_seconds_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec;
}

}  // namespace vek
