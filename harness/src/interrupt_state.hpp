// The harness's process-wide interrupt state: one object, made on first use and never destroyed,
// so that a signal while the process ends (a failing run's exit, static destructors) still finds
// it. Its use ends explicitly, with harness::shutdown().
#pragma once

#include <signal.h>

#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "outcome_queue.hpp"

namespace harness {

inline constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct InterruptState {
  // Where interrupt_run() reaches the run in progress, and the news that its report is closed.
  struct Channel {
    std::mutex mutex;
    std::condition_variable closed_changed;
    OutcomeQueue* queue = nullptr;
    bool requested = false;
    bool closed = false;
    bool summary_in_progress = false;
  } channel;

  // The handler's watcher and what it runs.
  struct Hook {
    std::mutex mutex;
    std::vector<std::function<void(int)>> clean_ups;
    std::vector<std::function<void()>> shutdown_steps;
    bool installed = false;
    bool exit_handler_registered = false;
    // From the shutdown's start a signal is held, not acted on: the shutdown acts on it last.
    bool shutting_down = false;
    int held_signal = 0;
    std::thread watcher;
    int write_end = -1;  // the pipe lives as long as the process: the handler may write at any time
    struct sigaction previous[std::size(kInterruptSignals)]{};
    bool replaced[std::size(kInterruptSignals)]{};
  } hook;
};

InterruptState& interrupt_state() noexcept;

}  // namespace harness
