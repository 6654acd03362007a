// For a test program that ends itself on a signal (after cleaning up what its tests started): the
// run in progress closes its report first, with the tests that had finished.
#pragma once

#include <chrono>
#include <functional>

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

// What the test program does on SIGINT, SIGTERM, SIGHUP or SIGQUIT once a clean-up is registered
// (the first registration installs the handler; a failed installation throws std::system_error
// and the next registration tries again). On a thread of the harness's own: the run is
// interrupted (interrupt_run), the clean-ups run in the order registered, each given the signal,
// the report's closing is waited for (at most 2 s), and the process ends by the same signal, as
// any program stopped by it would, without a core. A signal that was ignored when the handler was
// installed (nohup, a script's background job) stays ignored. A clean-up must not block without a
// bound, must not register another, and should not throw: what it throws is named on standard error
// and the next one runs.
// After shutdown() has begun, a registration does nothing: the program is ending.
void on_interrupt(std::function<void(int signal_number)> clean_up);

// A step of the shutdown (the suite's: finishing the removals handed to a thread of its own),
// run in the order given. The first one also makes shutdown() run at exit, for a program that
// ends through std::exit without it. Throws std::logic_error once the shutdown has begun.
void on_shutdown(std::function<void()> step);

// The explicit end of the interrupt handling, before main returns; run_tests() does it itself
// before it returns or ends the process. From its start a signal of the four is held, not acted
// on; then the steps given to on_shutdown run, the watcher thread is retired (joined), and a
// signal that came meanwhile is acted on last, as on_interrupt says, as if it had come a moment
// later; else the handler is taken back, so later signals take the action they had before it was
// installed. Runs once; later calls return at once. Call from the main thread.
void shutdown() noexcept;

// The name of the watcher thread, as /proc/PID/task/TID/comm shows it.
inline constexpr char kWatcherName[] = "interrupt-watch";

}  // namespace harness
