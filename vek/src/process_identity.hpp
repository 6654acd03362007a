// A process named so that a recycled process id does not pass for it: the id together with the
// process's start time (clock ticks after boot, from /proc/PID/stat).
#pragma once

#include <cstdint>

namespace vek {

struct ProcessIdentity {
  std::int64_t pid = 0;
  std::int64_t start_ticks = -1;  // -1 where /proc cannot tell
};

ProcessIdentity own_process_identity();

// Whether that very process still runs; a zombie has stopped running.
bool is_running(const ProcessIdentity& process);

}  // namespace vek
