// The core count follows the affinity a thread runs under, not the machine's processor count.
#include "common/available_cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstddef>
#include <thread>
#include <vector>

#include "common/system_error.hpp"

namespace {

TEST(AvailableCores, CountsTheCpusTheThreadMayRunOn) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0) << common::error_text(errno);
  const auto allowed = static_cast<std::size_t>(CPU_COUNT(&own));

  // Each narrowing on a thread of its own (affinity is a thread's), so the test's stays as it was.
  std::vector<std::size_t> narrowed_to = {1};
  if (allowed > 2) narrowed_to.push_back(2);
  for (const std::size_t wanted : narrowed_to) {
    SCOPED_TRACE(wanted);
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    std::size_t taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu) {
      if (CPU_ISSET(cpu, &own)) {
        CPU_SET(cpu, &fewer);
        ++taken;
      }
    }
    int error = 0;
    std::size_t seen = 0;
    std::thread narrowed([&] {
      if (::sched_setaffinity(0, sizeof fewer, &fewer) != 0) {
        error = errno;
        return;
      }
      seen = common::available_cores();
    });
    narrowed.join();
    ASSERT_EQ(error, 0) << common::error_text(error);
    EXPECT_EQ(seen, wanted);
  }
}

}  // namespace
