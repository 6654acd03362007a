/*
 * Links an interruption, which may come on another thread, to the run and its report. Everything
 * goes through one channel guarded by its mutex. The request flag is never cleared here, so it
 * also stops runs registered later.
 */
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "common/never_destroyed.hpp"
#include "harness/interrupt.hpp"
#include "interrupt_channel.hpp"
#include "interrupt_state.hpp"

namespace harness {

InterruptState& interrupt_state() noexcept {
  static common::NeverDestroyed<InterruptState> instance;
  return instance.get();
}

namespace {

using Channel = InterruptState::Channel;

Channel& channel() {
  return interrupt_state().channel;
}

}  // namespace

InterruptibleRun::InterruptibleRun(OutcomeQueue& queue) {
  Channel& state = channel();
  const std::scoped_lock lock(state.mutex);
  state.queue = &queue;
  if (state.requested) queue.interrupt();
}

InterruptibleRun::~InterruptibleRun() {
  Channel& state = channel();
  const std::scoped_lock lock(state.mutex);
  state.queue = nullptr;
}

SummaryInProgress::SummaryInProgress() {
  Channel& state = channel();
  const std::scoped_lock lock(state.mutex);
  state.summary_in_progress = true;
}

SummaryInProgress::~SummaryInProgress() {
  Channel& state = channel();
  {
    const std::scoped_lock lock(state.mutex);
    state.summary_in_progress = false;
  }
  state.closed_changed.notify_all();
}

void report_closed() noexcept {
  Channel& state = channel();
  {
    const std::scoped_lock lock(state.mutex);
    state.closed = true;
  }
  state.closed_changed.notify_all();
}

void wait_for_the_end() noexcept {
  // pause() returns after each handled signal, so one call would not be enough.
  for (;;)
    ::pause();
}

void interrupt_run() noexcept {
  Channel& state = channel();
  const std::scoped_lock lock(state.mutex);
  state.requested = true;
  // Called with the channel still locked, so the run's destructor cannot unregister the queue
  // meanwhile; the queue's own mutex is taken inside this one.
  if (state.queue != nullptr) state.queue->interrupt();
}

bool wait_for_closed_report(std::chrono::milliseconds bound) noexcept {
  Channel& state = channel();
  std::unique_lock lock(state.mutex);
  // The condition is tested before sleeping: with no run registered and no summary under way this
  // returns true at once. False means the bound passed first.
  return state.closed_changed.wait_for(lock, bound, [&] {
    return state.closed || (state.queue == nullptr && !state.summary_in_progress);
  });
}

}  // namespace harness
