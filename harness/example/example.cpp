// A small program on the harness, to show its report: `harness_example`, `harness_example --list`,
// `harness_example --help`, `harness_example --include-ignored` (which shows a failure).
#include <iostream>
#include <string>

#include "harness/check.hpp"
#include "harness/run.hpp"

namespace {

void addition_of_small_numbers() {
  harness::check_eq(2 + 2, 4, "small sums");
}

void greeting_names_the_user() {
  const std::string greeting = "hello, ada";
  // Goes through std::cout so that the harness can capture it for this test; printf would bypass
  // the capture.
  std::cout << "built greeting: " << greeting << '\n';
  harness::check(greeting.find("ada") != std::string::npos,
                 "greeting.find(\"ada\") != std::string::npos");
}

void network_round_trip() {
  // Fails on each run, which is why its registry entry sets `ignored`: a plain run leaves it out.
  harness::check_that(false,
                      "no network in this example; run with --include-ignored to see a "
                      "failure report");
}

void sorted_words_stay_sorted() {
  const std::string words[] = {"apple", "banana", "cherry"};
  // Starts at 1 because each step looks back one word; three words give two comparisons.
  for (std::size_t index = 1; index < std::size(words); ++index) {
    harness::check(words[index - 1] < words[index], "words[index - 1] < words[index]");
  }
}

// The positions are literals, so they must be updated when a test moves or is renamed. Column 6 is
// where the name starts after `void `, and the end column is one past it: 6 + 25 letters = 31 for
// the first entry.
constexpr harness::TestDescriptor kRegistry[] = {
    {.name = "addition_of_small_numbers",
     .source_file = "harness/example/example.cpp",
     .start_line = 11,
     .start_column = 6,
     .end_line = 11,
     .end_column = 31,
     .run = addition_of_small_numbers},
    {.name = "greeting_names_the_user",
     .source_file = "harness/example/example.cpp",
     .start_line = 15,
     .start_column = 6,
     .end_line = 15,
     .end_column = 29,
     .run = greeting_names_the_user},
    {.name = "network_round_trip",
     .ignored = true,
     .ignore_note = "needs a network",
     .source_file = "harness/example/example.cpp",
     .start_line = 22,
     .start_column = 6,
     .end_line = 22,
     .end_column = 24,
     .run = network_round_trip},
    {.name = "sorted_words_stay_sorted",
     .source_file = "harness/example/example.cpp",
     .start_line = 28,
     .start_column = 6,
     .end_line = 28,
     .end_column = 30,
     .run = sorted_words_stay_sorted},
};

}  // namespace

// Needs no arguments, since run_tests reads the process's own command line. It returns only on
// success and otherwise ends the process with status 101. The prefix makes the thread variable
// EXAMPLE_TEST_THREADS.
int main() {
  harness::run_tests(kRegistry, "EXAMPLE_");
}
