// What the trap reads of a stopped process through /proc: strings and bytes of its memory, and
// its descriptors. Bounded in size; each read opens the file anew, since the process may be gone
// (the caller checks that the notification is still valid after reading).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace common::syscall_trap {

// The NUL-terminated string at `address`, at most `max_bytes` of it; nothing when unreadable,
// with `error` set. A string longer than the bound comes back cut at the bound.
std::optional<std::string> read_target_string(pid_t pid, std::uint64_t address,
                                              std::size_t max_bytes, int& error);

// Exactly `size` bytes at `address`, or nothing.
std::optional<std::string> read_target_bytes(pid_t pid, std::uint64_t address, std::size_t size);

// Where descriptor `fd` of `pid` leads, as /proc shows it; empty when it cannot be read.
std::string descriptor_target(pid_t pid, int fd);

// The file status flags of descriptor `fd` of `pid` (/proc/PID/fdinfo), or nothing.
std::optional<int> descriptor_flags(pid_t pid, int fd);

}  // namespace common::syscall_trap
