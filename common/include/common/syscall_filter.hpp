// The system calls the trap stops: those that change files or make them durable, and nothing
// else, so every other call runs at full speed. A seccomp program (classic BPF) picks them;
// calls whose flags say whether they change anything (open and openat without a writing or
// creating flag, fcntl other than a lock) are let through by the program itself.
#pragma once

#include <linux/filter.h>

#include <optional>
#include <string_view>
#include <vector>

namespace common::syscall_trap {

// What a trapped call means for the data it touches.
enum class Effect {
  changes,        // writes, truncates, names or locks: no durability of its own
  syncs_fd,       // fsync, fdatasync: the file behind argument 0 is durable as it stands
  syncs_all,      // sync, syncfs: every file is
  syncs_mapping,  // msync: the file mapped at argument 0 is, when MS_SYNC is asked
  writes_fd,      // the write family on argument 0: durable when that descriptor is O_SYNC/O_DSYNC
};

struct TrappedCall {
  int number;
  std::string_view name;
  // One letter per argument, for showing it: f descriptor, d directory descriptor, p path,
  // o open flags, m mode (octal), n number, x hexadecimal, c fcntl command, h openat2's how.
  std::string_view arguments;
  Effect effect;
};

// Every call the program traps, in the native ABI.
const std::vector<TrappedCall>& trapped_calls();

// The entry for a system call number, if it is trapped.
std::optional<TrappedCall> trapped_call(int number);

// The open flags that make an open trapped: it may create, truncate or write.
inline constexpr int changing_open_flags = 01 | 02 | 0100 | 01000;  // WRONLY RDWR CREAT TRUNC

// The seccomp program: user notification for the trapped calls, allow for the rest. Calls of a
// foreign ABI (32-bit or x32 on a 64-bit kernel) are allowed untrapped: they carry other numbers.
std::vector<sock_filter> trap_program();

}  // namespace common::syscall_trap
