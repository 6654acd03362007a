// Checks on processes that a test started through a child, bounded in time.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/proc_stat.hpp"

namespace common::testing {

// Waits (bounded) for a process started elsewhere to write its pid.
inline pid_t wait_for_pid_file(const std::filesystem::path& path) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream file(path);
    pid_t pid = 0;
    if (file >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "no pid in " << path;
  return -1;
}

// True once `pid` no longer runs: gone, or a zombie waiting for whoever adopted it. SIGKILL is
// delivered asynchronously, so this waits a bounded time for the process to die.
inline bool process_is_gone(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    const auto stat = common::read_proc_stat(pid);
    if (!stat || stat->state == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace common::testing
