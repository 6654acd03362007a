#include "common/available_cores.hpp"

#include <sched.h>

#include <thread>

namespace common {

std::size_t available_cores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof(cpus), &cpus) == 0) {
    const int count = CPU_COUNT(&cpus);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // A machine of more CPUs than cpu_set_t holds refuses the call (EINVAL).
  const unsigned online = std::thread::hardware_concurrency();  // 0 when unknown
  return online > 0 ? online : 1;
}

}  // namespace common
