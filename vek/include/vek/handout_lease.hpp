// How long a message handed to a hook-check stays reserved for it, counted on the boot clock
// (boot_seconds_now). The reserving process is recorded with each handout, so messages of a hook
// that is gone are free again at once; the lease bounds how long a hook that still runs but never
// finishes can hold them, and is all there is to judge a holder whose process cannot be seen.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vek {

inline constexpr std::int64_t kHandoutLeaseSeconds = 60;

// What one check hands out at most, from the spool and from the inbox each: a reply the host can
// take, and a bound on the check's memory whatever the backlog. The oldest go first; the first
// message goes whatever its size.
inline constexpr std::size_t kHandoutMessages = 100;
inline constexpr std::size_t kHandoutBytes = 4 * 1024 * 1024;

// A hook-check whose reply the host has not taken in this time gives up (exit status 0) and so
// frees its messages; well inside the lease, so a running holder normally keeps them.
inline constexpr unsigned kReplyDeadlineSeconds = 30;

}  // namespace vek
