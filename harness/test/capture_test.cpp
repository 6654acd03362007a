// Output capture while many tests write at the same time: each test's buffer holds exactly its
// own writes, in order, whichever standard stream they went to.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "harness/check.hpp"
#include "run_in_memory.hpp"

namespace {

using harness::TestDescriptor;
using harness::testing::run_in_memory;

constexpr int kLinesPerTest = 200;
constexpr int kWriters = 12;
constexpr std::string_view kNames[kWriters] = {"w00", "w01", "w02", "w03", "w04", "w05",
                                               "w06", "w07", "w08", "w09", "w10", "w11"};

std::string expected_lines(int writer) {
  std::string lines;
  for (int line = 0; line < kLinesPerTest; ++line) {
    lines += "writer " + std::to_string(writer) + " line " + std::to_string(line) + "\n";
  }
  return lines;
}

// Spreads its lines over all three streams and yields often, so writers interleave.
template <int Writer>
void writes_lines() {
  std::ostream* const streams[] = {&std::cout, &std::cerr, &std::clog};
  for (int line = 0; line < kLinesPerTest; ++line) {
    *streams[line % 3] << "writer " << Writer << " line " << line << '\n';
    if (line % 16 == 0) std::this_thread::yield();
  }
  if constexpr (Writer % 4 == 3) harness::check_eq(Writer, -1, "writer fails on purpose");
}

template <int... Writers>
constexpr auto make_registry(std::integer_sequence<int, Writers...>) {
  return std::array<TestDescriptor, sizeof...(Writers)>{
      TestDescriptor{.name = kNames[Writers], .run = writes_lines<Writers>}...};
}

// The block between "---- NAME stdout ----\n" and the next "\n---- " or section end.
std::string block_of(const std::string& report, int writer) {
  const std::string header = "---- " + std::string(kNames[writer]) + " stdout ----\n";
  const auto start = report.find(header);
  if (start == std::string::npos) return "<no block>";
  const auto body = start + header.size();
  auto end = report.find("\n---- ", body);
  const auto section_end = report.find("\n\nsuccesses:\n", body);
  const auto failures_end = report.find("\n\nfailures:\n", body);
  end = std::min({end, section_end, failures_end});
  return report.substr(body, end - body);
}

TEST(Capture, EachTestKeepsItsOwnOutputWhileOthersWriteAtOnce) {
  static constexpr auto kRegistry = make_registry(std::make_integer_sequence<int, kWriters>());
  const auto run = run_in_memory(kRegistry, {"--show-output", "--test-threads", "8"});
  EXPECT_EQ(run.status, 101);
  for (int writer = 0; writer < kWriters; ++writer) {
    std::string expected = expected_lines(writer);
    const std::string block = block_of(run.out, writer);
    if (writer % 4 == 3) {
      // The failure report follows the test's own output in the same buffer.
      EXPECT_EQ(block.substr(0, expected.size()), expected) << kNames[writer];
      EXPECT_NE(block.find(") failed at harness/test/capture_test.cpp:"), std::string::npos)
          << block;
      EXPECT_NE(block.find("writer fails on purpose\n  left: " + std::to_string(writer)),
                std::string::npos)
          << block;
    } else {
      EXPECT_EQ(block, expected) << kNames[writer];
    }
  }
  EXPECT_NE(run.out.find("test result: FAILED. 9 passed; 3 failed;"), std::string::npos);
}

// Exactly one failure report of a run carries the backtrace note, also when failures race.
TEST(Capture, OnlyTheFirstFailureReportCarriesTheNote) {
  static constexpr auto kRegistry = make_registry(std::make_integer_sequence<int, kWriters>());
  const auto run = run_in_memory(kRegistry, {"--test-threads", "8"});
  std::size_t notes = 0;
  for (auto at = run.out.find("note: run with"); at != std::string::npos;
       at = run.out.find("note: run with", at + 1)) {
    ++notes;
  }
  EXPECT_EQ(notes, 1u) << run.out;
}

}  // namespace
