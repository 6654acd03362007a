// How long runs of each command last, as an exploration measures them. Faults at moments are
// planned over these lives: a kill or a pause drawn over a fixed span of 100 ms met a run that
// lasts a few milliseconds about once in ten.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace explore {

enum class Command;

// Assumed for a command until one of its runs has been measured.
inline constexpr std::chrono::microseconds assumed_life{1000};
// The lives kept per command: the latest, so the lives follow the machine's pace as it changes.
inline constexpr std::size_t lives_kept = 128;

class RunLives {
 public:
  // From a run's start to its end, of a run that ended on its own without a fault.
  void add(Command command, std::chrono::microseconds life);
  // One of the lives kept for `command`, chosen by `pick`; `assumed_life` while none is.
  std::chrono::microseconds pick(Command command, std::uint64_t pick) const;
  std::size_t measured(Command command) const;

 private:
  static constexpr std::size_t commands = 3;
  std::array<std::vector<std::chrono::microseconds>, commands> lives_;
  std::array<std::size_t, commands> next_{};  // where the next life goes once `lives_kept` are
};

}  // namespace explore
