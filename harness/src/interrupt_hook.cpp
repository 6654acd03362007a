// The interrupt hook: signals reach a watcher thread through a pipe, and the watcher interrupts
// the run, runs the program's clean-ups and ends the process by the signal.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/above_standard_streams.hpp"
#include "common/blocked_signals.hpp"
#include "common/unique_fd.hpp"
#include "harness/interrupt.hpp"
#include "interrupt_state.hpp"

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;
using Hook = InterruptState::Hook;

constexpr unsigned char kRetire = 0;  // not a signal: the watcher's last byte

Hook& hook() {
  return interrupt_state().hook;
}

std::atomic<int> signal_pipe_write_end{-1};

extern "C" void forward_signal(int signal_number) {
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  // Async-signal-safe; a full pipe means a signal is already on its way to the watcher.
  [[maybe_unused]] const ssize_t ignored = ::write(signal_pipe_write_end.load(), &byte, 1);
  errno = saved_errno;
}

void pause_briefly() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Ends the process by `signal_number` itself, so that a shell loop around the program stops too.
// The program's own core is no evidence of anything: none is written for SIGQUIT.
[[noreturn]] void die_by(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), signal_number);
  // Delivery is asynchronous; should the signal not end the process (it is blocked elsewhere
  // beyond reach), the shell's convention is the next best.
  const auto give_up = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < give_up)
    pause_briefly();
  ::_exit(128 + signal_number);
}

[[noreturn]] void clean_up_and_die(int signal_number) {
  // First, so that no test's failure caused by the clean-ups reaches the report.
  interrupt_run();
  std::vector<std::function<void(int)>> clean_ups;
  {
    const std::scoped_lock lock(hook().mutex);
    clean_ups = hook().clean_ups;
  }
  for (const auto& clean_up : clean_ups) {
    try {
      clean_up(signal_number);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "error: a clean-up on interruption failed: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "error: a clean-up on interruption failed\n");
    }
  }
  wait_for_closed_report(std::chrono::seconds(2));
  die_by(signal_number);
}

// The pipe is never closed, its read end neither: a handler that writes once the watcher is
// retired must not meet a pipe without a reader (SIGPIPE).
void watch(int read_end) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = ::read(read_end, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1 || byte == kRetire) return;  // retired, or the pipe is gone
    {
      Hook& state = hook();
      const std::scoped_lock lock(state.mutex);
      if (state.shutting_down) {
        if (state.held_signal == 0) state.held_signal = byte;
        continue;
      }
    }
    clean_up_and_die(byte);
  }
}

sigset_t interrupt_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal_number : kInterruptSignals)
    sigaddset(&signals, signal_number);
  return signals;
}

// The watcher starts with the signals blocked, so that none is ever delivered to it: a signal
// that lands on a thread in the middle of its start can be lost (ThreadSanitizer's runtime loses
// it), and the watcher would then wait for good.
std::thread start_watcher(common::UniqueFd read_end) {
  const common::BlockedSignals blocked_while_starting(interrupt_signals(),
                                                      "blocking signals for the watcher");
  std::thread watcher(watch, read_end.get());
  read_end.release();  // the watcher's now
  // Named before anyone can look, so that it can be told apart in a debugger and in /proc.
  ::pthread_setname_np(watcher.native_handle(), kWatcherName);
  return watcher;
}

// Everything that can fail is done before the watcher starts, so a failed installation leaves no
// thread behind and the next attempt starts from nothing.
void install_handler() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::system_category(), "interrupt pipe");
  }
  common::UniqueFd read_end(ends[0]);
  common::UniqueFd write_end(ends[1]);
  // Above 0-2 whatever the suite was started with: a pipe of its own is never its output.
  read_end = common::above_standard_streams(std::move(read_end));
  write_end = common::above_standard_streams(std::move(write_end));
  if (!read_end || !write_end)
    throw std::system_error(errno, std::system_category(), "interrupt pipe");
  if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    // A blocking write end could hang the handler on a full pipe.
    throw std::system_error(errno, std::system_category(), "interrupt pipe");
  }
  signal_pipe_write_end.store(write_end.get());

  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  Hook& state = hook();
  // Puts back the dispositions of the first `count` signals.
  const auto undo = [&state](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (state.replaced[i]) ::sigaction(kInterruptSignals[i], &state.previous[i], nullptr);
      state.replaced[i] = false;
    }
    signal_pipe_write_end.store(-1);
  };
  for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    if (::sigaction(kInterruptSignals[i], nullptr, &state.previous[i]) != 0) {
      const int error = errno;
      undo(i);
      throw std::system_error(error, std::system_category(), "reading a signal's disposition");
    }
    // Ignored when the program started (under nohup, or as a script's background job): whoever
    // started it asked for it to outlive that signal, so it stays ignored.
    if (state.previous[i].sa_handler == SIG_IGN) continue;
    if (::sigaction(kInterruptSignals[i], &action, nullptr) != 0) {
      const int error = errno;
      undo(i);
      throw std::system_error(error, std::system_category(), "installing the interrupt handler");
    }
    state.replaced[i] = true;
  }
  try {
    state.watcher = start_watcher(std::move(read_end));
  } catch (...) {
    undo(std::size(kInterruptSignals));
    throw;
  }
  // From here on the handler may write at any time: the write end lives as long as the process.
  state.write_end = write_end.release();
}

// The signal the shutdown held, or one still pending on the calling thread, which blocks them.
int signal_that_came(const Hook& state) {
  if (state.held_signal != 0) return state.held_signal;
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return 0;
  for (const int signal_number : kInterruptSignals)
    if (sigismember(&pending, signal_number) == 1) return signal_number;
  return 0;
}

void retire_watcher(Hook& state) {
  if (!state.watcher.joinable()) return;
  const unsigned char byte = kRetire;
  for (;;) {
    // Non-blocking: a pipe full of signal bytes is drained by the watcher, which holds them.
    const ssize_t written = ::write(state.write_end, &byte, 1);
    if (written == 1 || (written < 0 && errno != EINTR && errno != EAGAIN)) break;
    pause_briefly();
  }
  state.watcher.join();
}

extern "C" void shutdown_at_exit() {
  shutdown();
}

}  // namespace

void on_interrupt(std::function<void(int signal_number)> clean_up) {
  Hook& state = hook();
  const std::scoped_lock lock(state.mutex);
  if (state.shutting_down) return;  // the program is ending: a signal now ends it by default
  if (!state.installed) {
    install_handler();
    state.installed = true;
  }
  if (clean_up) state.clean_ups.push_back(std::move(clean_up));
}

void on_shutdown(std::function<void()> step) {
  Hook& state = hook();
  const std::scoped_lock lock(state.mutex);
  if (state.shutting_down) throw std::logic_error("a shutdown step given during the shutdown");
  if (!state.exit_handler_registered) {
    if (std::atexit(shutdown_at_exit) != 0)
      throw std::runtime_error("no room for the shutdown's exit handler");
    state.exit_handler_registered = true;
  }
  state.shutdown_steps.push_back(std::move(step));
}

void shutdown() noexcept {
  Hook& state = hook();
  std::vector<std::function<void()>> steps;
  {
    const std::scoped_lock lock(state.mutex);
    if (state.shutting_down) return;
    state.shutting_down = true;
    steps = std::move(state.shutdown_steps);
  }
  // Held on this thread too, so that none cuts a step short.
  sigset_t previous_mask;
  const sigset_t signals = interrupt_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous_mask);
  for (const auto& step : steps) {
    try {
      step();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "error: a shutdown step failed: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "error: a shutdown step failed\n");
    }
  }
  retire_watcher(state);
  int came = 0;
  {
    const std::scoped_lock lock(state.mutex);
    came = signal_that_came(state);
  }
  // A signal that came meanwhile is acted on as had it come a moment later: the clean-ups find
  // little left to do, and the process ends by it.
  if (came != 0) clean_up_and_die(came);
  // Later signals take the action they had before the handler: nothing is left to clean up.
  for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    if (state.replaced[i]) ::sigaction(kInterruptSignals[i], &state.previous[i], nullptr);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
}

}  // namespace harness
