// A failing test whose notes are too large to show: the failure itself is still reported. The
// allocation limit below stands in for a memory limit, so the test needs no large machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "harness/check.hpp"
#include "harness/notes.hpp"
#include "run_in_memory.hpp"

namespace {

constexpr std::size_t kLargestAllocation = 24 << 20;

}  // namespace

void* operator new(std::size_t size) {
  if (size >= kLargestAllocation) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

// The operator new above takes its memory from malloc, so free is the matching release; GCC's
// check cannot see that the pair is replaced together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
  std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

using harness::testing::run_in_memory;

constexpr std::size_t kNoteSize = 10 << 20;  // three fit one by one, not together

void fails_with_large_notes() {
  harness::note_on_failure(std::string(kNoteSize, 'a'));
  harness::note_on_failure([] { return std::string(kNoteSize, 'b'); });
  harness::note_on_failure(std::string(kNoteSize, 'c'));
  harness::check_eq(1, 2, "the failure's own message");
}

void note_larger_than_memory() {
  harness::note_on_failure([] { return std::string(kLargestAllocation, 'x'); });
  harness::fail("fails with a note that cannot be made");
}

constexpr harness::TestDescriptor kTests[] = {
    {.name = "a_fails_with_large_notes", .run = fails_with_large_notes},
    {.name = "b_note_larger_than_memory", .run = note_larger_than_memory},
};

TEST(FailureNotesOutOfMemory, TheFailureIsReportedWhateverItsNotesCost) {
  const auto run = run_in_memory(kTests, {"--test-threads", "1", "--format", "terse"});
  EXPECT_EQ(run.status, 101);
  const std::string& out = run.out;
  EXPECT_EQ(out.find("the harness could not run the test"), std::string::npos);
  EXPECT_NE(out.find("assertion `left == right` failed: the failure's own message\n  left: 1\n"
                     " right: 2\n"),
            std::string::npos);
  EXPECT_NE(out.find("fails with a note that cannot be made\n"), std::string::npos);
  EXPECT_NE(out.find("note: a failure note could not be made: std::bad_alloc\n"),
            std::string::npos);
  EXPECT_TRUE(
      out.find("note: a failure note could not be shown: out of memory\n") != std::string::npos ||
      out.find("note: the failure notes could not be shown: out of memory\n") != std::string::npos);
}

}  // namespace
