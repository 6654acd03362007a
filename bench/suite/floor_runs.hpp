// The floor of the suite: the product runs of its seven scenarios, on homes laid out beforehand.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "common/child_process.hpp"
#include "support/sandbox.hpp"

namespace suite_bench {

// One product run as a scenario makes it: command, environment and standard input.
struct PreparedRun {
  common::child_process::Command command;
  std::string input;
};

// The homes and the nine runs of one pass through the seven scenarios, ready to be replayed.
// The homes are removed when the floor is released.
class PreparedFloor {
 public:
  static PreparedFloor prepare();
  // Replays the nine runs one after another; throws unless each one exits 0.
  std::chrono::nanoseconds replay() const;

 private:
  std::vector<support::SandboxHome> homes_;
  std::vector<PreparedRun> runs_;
};

}  // namespace suite_bench
