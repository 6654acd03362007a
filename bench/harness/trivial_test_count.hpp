// Both benchmark programs register this many trivial tests.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

inline constexpr std::size_t kTrivialTestCount = 10'000;

inline std::string trivial_test_name(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "trivial_%05zu", index);
  return name;
}
