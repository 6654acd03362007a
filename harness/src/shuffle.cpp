/*
 * Permutes the selected tests in place, driven by a small integer generator whose output depends
 * on the seed alone, and mixes device randomness with the clock to draw a seed.
 */
#include "shuffle.hpp"

#include <chrono>
#include <random>
#include <utility>

namespace harness {
namespace {

// splitmix64: fully specified here, unlike the standard library's distributions.
class SeededSequence {
 public:
  explicit SeededSequence(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t value = (state_ += 0x9E3779B97F4A7C15ULL);
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
  }

 private:
  std::uint64_t state_;
};

}  // namespace

void shuffle_tests(std::vector<SelectedTest>& tests, std::uint64_t seed) {
  SeededSequence sequence(seed);
  // Fisher-Yates from the back: with three tests, index 3 swaps slot 2 with one of 0 to 2, then
  // index 2 swaps slot 1 with 0 or 1.
  for (std::size_t index = tests.size(); index > 1; --index) {
    const std::size_t other = static_cast<std::size_t>(sequence.next() % index);
    std::swap(tests[index - 1], tests[other]);
  }
}

std::uint64_t draw_shuffle_seed() {
  std::random_device device;
  const auto now =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  return (static_cast<std::uint64_t>(device()) << 32 ^ device()) ^ now;
}

}  // namespace harness
