#include <exception>

#include "vek/commands.hpp"
#include "vek/diagnostics.hpp"
#include "vek/hook_agent.hpp"
#include "vek/posix_io.hpp"

namespace vek {

// The Stop hook has no hook-specific output: it marks the agent idle and prints nothing. Waiting
// messages stay where they are for the next hook-check.
int hook_idle() {
  try {
    if (const auto perch = session_perch(read_hook_input())) touch(perch->idle_ready());
  } catch (const std::exception& error) {
    report(error.what());
  }
  return 0;
}

}  // namespace vek
