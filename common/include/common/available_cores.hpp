// How many programs may run at once here.
#pragma once

#include <cstddef>

namespace common {

// The CPUs the calling thread may run on (its affinity, which a container or `taskset` narrows
// below what the machine has); where that cannot be read, the processors online; at least 1.
std::size_t available_cores();

}  // namespace common
