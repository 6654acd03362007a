// Where interrupt_run() reaches the run in progress: its outcome queue, and the note that its
// report is closed.
#pragma once

#include "outcome_queue.hpp"

namespace harness {

// The run in progress, for as long as it lives. An interruption requested before it started
// interrupts it at once.
class InterruptibleRun {
 public:
  explicit InterruptibleRun(OutcomeQueue& queue);
  ~InterruptibleRun();
  InterruptibleRun(const InterruptibleRun&) = delete;
  InterruptibleRun& operator=(const InterruptibleRun&) = delete;
};

// The run's report, its summary included, is being written from construction to destruction:
// an interruption that comes meanwhile, even after the run itself has ended, waits (within its
// bound) for the summary to be whole before it ends the process.
class SummaryInProgress {
 public:
  SummaryInProgress();
  ~SummaryInProgress();
  SummaryInProgress(const SummaryInProgress&) = delete;
  SummaryInProgress& operator=(const SummaryInProgress&) = delete;
};

// The report of the interrupted run is closed; wait_for_closed_report() returns.
void report_closed() noexcept;

// Never returns: the program that interrupted the run ends the process.
[[noreturn]] void wait_for_the_end() noexcept;

}  // namespace harness
