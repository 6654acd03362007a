// How long a message handed to a hook-check stays reserved for it. The reserving process is
// recorded with each handout, so messages of a hook that is gone are free again at once; the
// lease only bounds how long a hook that still runs but never finishes can hold them.
#pragma once

#include <cstdint>

namespace vek {

inline constexpr std::int64_t kHandoutLeaseSeconds = 60;

// A hook-check whose reply the host has not taken in this time gives up (exit status 0) and so
// frees its messages; well inside the lease, so a running holder normally keeps them.
inline constexpr unsigned kReplyDeadlineSeconds = 30;

}  // namespace vek
