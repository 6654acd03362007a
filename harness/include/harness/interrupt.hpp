// For a test program that ends itself on a signal (after cleaning up what its tests started): the
// run in progress closes its report first, with the tests that had finished.
#pragma once

#include <chrono>

namespace harness {

// From now on no test starts and the outcome of a test still running is not reported (it fails
// only because its resources are being taken away). The thread that writes the report closes it:
// the failures of the tests that finished, the result line marked as interrupted, the JUnit
// document with those tests; JSON lines stay as they stand. That thread then waits for the
// process to end. Returns at once; call from any thread but a signal handler.
void interrupt_run() noexcept;

// Waits, at most `bound`, for the report of an interrupted run to be closed; true once it is, or
// when no run is in progress.
bool wait_for_closed_report(std::chrono::milliseconds bound) noexcept;

}  // namespace harness
