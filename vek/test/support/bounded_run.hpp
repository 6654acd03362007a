// Runs vek like run(), but under a time bound: a vek that hangs is killed and shows up as a
// failed exit status, so a hang fails the test instead of hanging the test run.
#pragma once

#include <chrono>
#include <string_view>

#include "child_process.hpp"

namespace vek_test {

// Far above what any hook takes, far below what anyone waits for a hung test.
inline constexpr std::chrono::seconds kHookBound{15};

// Under coreutils' timeout(1), which sends SIGKILL at the bound: exit status 137 then.
Command bounded(Command command, std::chrono::seconds bound = kHookBound);

Finished run_bounded(const Command& command, std::string_view input);

}  // namespace vek_test
