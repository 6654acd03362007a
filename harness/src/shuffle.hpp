// The experimental shuffled order: the same seed gives the same order on every machine.
#pragma once

#include <cstdint>
#include <vector>

#include "options.hpp"

namespace harness {

void shuffle_tests(std::vector<SelectedTest>& tests, std::uint64_t seed);

// A fresh seed for --shuffle without --shuffle-seed; the report shows it so the order can be
// reproduced.
std::uint64_t draw_shuffle_seed();

}  // namespace harness
