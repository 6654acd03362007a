// The interrupt hook: signals reach a watcher thread through a pipe, and the watcher interrupts
// the run, runs the program's clean-ups and ends the process by the signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/above_standard_streams.hpp"
#include "common/blocked_signals.hpp"
#include "common/never_destroyed.hpp"
#include "common/unique_fd.hpp"
#include "harness/interrupt.hpp"

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct Hook {
  std::mutex mutex;
  std::vector<std::function<void(int)>> clean_ups;
  bool installed = false;
};

// Never destroyed: the watcher is detached and may run the clean-ups while the process ends.
Hook& hook() {
  static posix::NeverDestroyed<Hook> instance;
  return instance.get();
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

void watch(int read_end) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = ::read(read_end, &byte, 1);
    if (got == 1) clean_up_and_die(byte);
    if (got < 0 && errno == EINTR) continue;
    return;  // the pipe is gone: nothing left to watch
  }
}

// The watcher starts with the signals blocked, so that none is ever delivered to it: a signal
// that lands on a thread in the middle of its start can be lost (ThreadSanitizer's runtime loses
// it), and the watcher would then wait for good.
void start_watcher(posix::UniqueFd read_end) {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signal_number : kSignals)
    sigaddset(&blocked, signal_number);
  const posix::BlockedSignals blocked_while_starting(blocked, "blocking signals for the watcher");
  std::thread watcher(watch, read_end.get());
  read_end.release();  // the watcher's now
  watcher.detach();
}

// Everything that can fail is done before the watcher starts, so a failed installation leaves no
// thread behind and the next attempt starts from nothing.
void install_handler() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::system_category(), "interrupt pipe");
  }
  posix::UniqueFd read_end(ends[0]);
  posix::UniqueFd write_end(ends[1]);
  // Above 0-2 whatever the suite was started with: a pipe of its own is never its output.
  read_end = posix::above_standard_streams(std::move(read_end));
  write_end = posix::above_standard_streams(std::move(write_end));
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
  struct sigaction previous[std::size(kSignals)]{};
  // Puts back the dispositions of the first `count` signals.
  const auto undo = [&previous](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      ::sigaction(kSignals[i], &previous[i], nullptr);
    signal_pipe_write_end.store(-1);
  };
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (::sigaction(kSignals[i], nullptr, &previous[i]) != 0) {
      const int error = errno;
      undo(i);
      throw std::system_error(error, std::system_category(), "reading a signal's disposition");
    }
    // Ignored when the program started (under nohup, or as a script's background job): whoever
    // started it asked for it to outlive that signal, so it stays ignored.
    if (previous[i].sa_handler == SIG_IGN) continue;
    if (::sigaction(kSignals[i], &action, nullptr) != 0) {
      const int error = errno;
      undo(i);
      throw std::system_error(error, std::system_category(), "installing the interrupt handler");
    }
  }
  try {
    start_watcher(std::move(read_end));
  } catch (...) {
    undo(std::size(kSignals));
    throw;
  }
  // From here on the handler may write at any time: the write end lives as long as the process.
  write_end.release();
}

}  // namespace

void on_interrupt(std::function<void(int signal_number)> clean_up) {
  Hook& state = hook();
  const std::scoped_lock lock(state.mutex);
  if (!state.installed) {
    install_handler();
    state.installed = true;
  }
  if (clean_up) state.clean_ups.push_back(std::move(clean_up));
}

}  // namespace harness
