// What /proc tells of the processes in sight: their kinship and what holds which pipe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace common::child_process {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  char state = '?';  // 'Z' for a zombie
  std::uint64_t start_ticks = 0;
};

// One process as /proc lists it; nothing when it is gone or cannot be read.
std::optional<ProcessEntry> read_process(pid_t pid);

// The children of every thread of this process, from the kernel's own lists: far cheaper than the
// whole table. Nothing when a list cannot be read (a kernel that keeps none, a list too long).
std::optional<std::vector<pid_t>> own_children();

// Every process in sight. Bounded: at most `limit` entries are read.
std::vector<ProcessEntry> list_processes(std::size_t limit = 1 << 16);

// Its arguments joined by spaces, at most a few KiB; empty when they cannot be read.
std::string command_line_of(pid_t pid);

// The processes, other than `except`, that hold a descriptor on the same pipe as `fd`. Only
// processes whose descriptors this process may read are seen; the walk is bounded.
std::vector<pid_t> pipe_holders(int fd, pid_t except);

// The process that traces `pid` (ptrace), from /proc/PID/status; nothing when none does or the
// status cannot be read.
std::optional<pid_t> tracer_of(pid_t pid);

// Sends `signal` to the process `pid` that started at `start_ticks`, through a pidfd where the
// kernel has them, so that a pid reused since the process was listed is never hit. Without
// pidfds, a plain kill after the start time was checked. False when the process is gone.
bool signal_listed_process(pid_t pid, std::uint64_t start_ticks, int signal);

}  // namespace common::child_process
