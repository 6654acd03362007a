// The explorer's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "explore/history.hpp"
#include "explore/plan.hpp"

namespace explore {

enum class Format { human, json };

struct Options {
  int seconds = 20;
  std::optional<std::uint64_t> seed;  // none: random
  int agents = 0;                     // 0: 1 to 3 per history
  int concurrency = 0;                // 0: twice the number of cores
  FaultSwitches faults;
  bool bursts = true;
  std::chrono::milliseconds lease_grace = default_lease_grace;
  Format format = Format::human;
  std::optional<std::filesystem::path> vek;  // none: the product the suite runs
  std::optional<std::string> replay;         // a history as the report prints it
  bool sweep = false;
  bool seconds_given = false;
  bool help = false;
  bool version = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError with one line naming what is wrong.
Options parse_options(const std::vector<std::string_view>& arguments);

std::string help_text();
// "hook_chain_explore VERSION" and a line end.
std::string version_text();

}  // namespace explore
