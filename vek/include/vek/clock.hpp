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

// How far this process's time namespace sets its boot clock ahead of the machine's
// (/proc/self/timens_offsets; 0 outside such a namespace, or where the kernel has none). Read
// once per process.
std::int64_t boot_clock_offset_nanoseconds();

// Seconds since boot, suspend included, as the machine counts them whatever time namespace this
// process runs in: the clock leases run on. Nobody can set it, so a step of the wall clock
// neither ends a live holder's lease nor stretches a dead one's; it starts again at 0 with each
// boot. A hook in a time namespace of its own (unshare --time) reads the same seconds.
inline std::int64_t boot_seconds_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const std::int64_t nanoseconds = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 +
                                   now.tv_nsec - boot_clock_offset_nanoseconds();
  return nanoseconds / 1'000'000'000;
}

}  // namespace vek
