// How an interruption waits for the report of the run it interrupts.
#include "interrupt_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "harness/interrupt.hpp"

namespace harness {
namespace {

using std::chrono::milliseconds;

// The fault: once the run's scope had closed, an interruption found no run in progress and ended
// the process while the summary was still being written.
TEST(InterruptChannel, ASummaryBeingWrittenAfterTheRunIsWaitedFor) {
  EXPECT_TRUE(wait_for_closed_report(milliseconds(0)));  // no run, no summary: nothing to wait for
  {
    const SummaryInProgress summary;
    EXPECT_FALSE(wait_for_closed_report(milliseconds(20)));
  }
  EXPECT_TRUE(wait_for_closed_report(milliseconds(0)));

  // The wait ends as the summary does, not at its bound.
  auto summary = std::make_unique<SummaryInProgress>();
  std::thread writer([&summary] {
    std::this_thread::sleep_for(milliseconds(50));
    summary.reset();
  });
  EXPECT_TRUE(wait_for_closed_report(std::chrono::minutes(5)));
  writer.join();
}

}  // namespace
}  // namespace harness
