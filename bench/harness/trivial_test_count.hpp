// Both benchmark programs register this many trivial tests.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Enough that a run lasts well beyond the noise of starting a process.
inline constexpr std::size_t kTrivialTestCount = 100'000;

inline std::string trivial_test_name(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "trivial_%06zu", index);
  return name;
}
