// What /proc/PID/stat tells of one process: the fields its readers here use, parsed one way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

struct ProcStat {
  char state = '?';  // 'R', 'S', 'D', 'T', 't', 'Z' (a zombie), 'X' (dead), ...
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  // Clock ticks after boot when the process started, on the reader's boot clock (a time
  // namespace's offset included).
  std::uint64_t start_ticks = 0;
};

// The text of a stat file is "PID (COMMAND) STATE PPID PGRP SESSION ...", where COMMAND may hold
// spaces, parentheses and line feeds: the fields start after the last ')'. Nothing when the text
// is not in that form (no ')', fewer fields than the start time, a field that is no number).
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// Reads /proc/PID/stat (at most a few KiB). Nothing when there is no such process, or it ended
// while being read. Throws std::system_error whose what() is "/proc/PID/stat: <the system's
// description>" when the read fails otherwise, and std::runtime_error naming the path when what
// was read is no stat line.
std::optional<ProcStat> read_proc_stat(pid_t pid);

}  // namespace common
