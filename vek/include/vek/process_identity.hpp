// A process named so that a recycled process id does not pass for it: the id together with the
// process's start time (clock ticks after boot, from /proc/PID/stat) and the PID namespace the id
// belongs to.
#pragma once

#include <cstdint>

namespace vek {

struct ProcessIdentity {
  std::int64_t pid = 0;
  std::int64_t start_ticks = -1;  // -1 where /proc cannot tell
  // Inode of /proc/self/ns/pid; 0 where it cannot be told (or recorded by an older vek).
  std::int64_t pid_namespace = 0;
};

ProcessIdentity own_process_identity();

// Whether that very process may still run; a zombie has stopped running. A process of another
// PID namespace cannot be looked up by its id from here, so it is taken to run: its lease alone
// decides.
bool is_running(const ProcessIdentity& process);

}  // namespace vek
