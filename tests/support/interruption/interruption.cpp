#include "interruption.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "common/above_standard_streams.hpp"
#include "common/child_process.hpp"
#include "common/unique_fd.hpp"
#include "harness/interrupt.hpp"
#include "tree_removal.hpp"

namespace hook_chain::interruption {

namespace {

using Clock = std::chrono::steady_clock;

struct Registry {
  std::mutex mutex;
  std::map<std::filesystem::path, bool> directories;  // and whether an interruption keeps it
  std::set<pid_t> process_groups;
  // Removals by remove_directory() and steps that started before the watcher took the mutex.
  // Raised under the mutex, lowered without it: one under way ends even while the watcher holds
  // it.
  std::atomic<int> removals_under_way{0};
  std::atomic<int> steps_under_way{0};
};

Registry& registry() {
  static Registry instance;
  return instance;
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
  const timespec pause{0, 1'000'000};
  ::nanosleep(&pause, nullptr);
}

// Exited, looked at without reaping: the owner reaps it, so the id stays its until then and no
// other process can take it while the watcher kills by it.
bool exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid != 0;
}

// Ends the process by `signal_number` itself, as any program stopped by it would end, so that a
// shell loop around the suite stops too. The suite's own core is no evidence of anything: none is
// written for SIGQUIT.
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
  Registry& state = registry();
  // Never released: the process ends while holding it, so nothing new starts meanwhile. Nothing
  // that holds it blocks, so it comes at once.
  state.mutex.lock();
  // First, so that no test's failure caused by the killing below reaches the report.
  harness::interrupt_run();
  for (const pid_t group : state.process_groups)
    ::kill(-group, SIGKILL);
  // A dying product could still write into a home being removed: wait for each to exit, bounded,
  // so a process stuck in the kernel cannot keep the suite from ending.
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  for (const pid_t group : state.process_groups) {
    while (!exited(group) && Clock::now() < give_up)
      pause_briefly();
  }
  // What the products left running outside their groups goes too.
  try {
    child_process::collect_adopted([](const child_process::AdoptedProcess&) { return true; }, 0,
                                   std::chrono::seconds(1));
  } catch (...) {
    // Ending the run matters more; the homes are still removed.
  }
  // A step or a removal under way is left to end, within a bound, rather than have a home walked
  // by two at once or written into after its removal.
  const auto steps_give_up = Clock::now() + std::chrono::seconds(2);
  while ((state.removals_under_way.load() > 0 || state.steps_under_way.load() > 0) &&
         Clock::now() < steps_give_up) {
    pause_briefly();
  }
  for (const auto& [directory, kept] : state.directories) {
    if (kept) {
      std::fprintf(stderr, "hook_chain: the sandbox home of a failed test is kept: %s\n",
                   directory.c_str());
      continue;
    }
    // A second try catches anything a step that was under way when the signal came still wrote.
    for (int attempt = 0; attempt < 3 && !remove_tree(directory); ++attempt) {
    }
  }
  harness::wait_for_closed_report(std::chrono::seconds(2));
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

// Everything that can fail is done before the watcher starts, so a failed installation leaves no
// thread behind and the next attempt starts from nothing.
void install_handler() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::system_category(), "interruption pipe");
  }
  // Above 0-2 whatever the suite was started with: a pipe of its own is never its output.
  posix::UniqueFd read_end = posix::above_standard_streams(posix::UniqueFd(ends[0]));
  posix::UniqueFd write_end = posix::above_standard_streams(posix::UniqueFd(ends[1]));
  if (!read_end || !write_end) {
    throw std::system_error(errno, std::system_category(), "interruption pipe");
  }
  if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    // A blocking write end could hang the handler on a full pipe.
    throw std::system_error(errno, std::system_category(), "interruption pipe");
  }
  signal_pipe_write_end.store(write_end.get());

  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // SIGHUP and SIGQUIT too: a closed terminal or a dropped session must not leave homes behind.
  constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction previous[std::size(signals)]{};
  for (std::size_t i = 0; i < std::size(signals); ++i) {
    if (::sigaction(signals[i], &action, &previous[i]) != 0) {
      const int error = errno;
      while (i-- > 0)
        ::sigaction(signals[i], &previous[i], nullptr);
      signal_pipe_write_end.store(-1);
      throw std::system_error(error, std::system_category(), "installing the interrupt handler");
    }
  }
  try {
    std::thread watcher(watch, read_end.get());
    read_end.release();  // the watcher's now
    watcher.detach();
  } catch (...) {
    for (std::size_t i = 0; i < std::size(signals); ++i)
      ::sigaction(signals[i], &previous[i], nullptr);
    signal_pipe_write_end.store(-1);
    throw;
  }
  // From here on the handler may write at any time: the write end lives as long as the process.
  write_end.release();
}

void ensure_handler_installed() {
  static std::once_flag once;
  std::call_once(once, install_handler);
}

}  // namespace

Hold::Hold() {
  ensure_handler_installed();
  lock_ = std::unique_lock(registry().mutex);
}

Step::Step() {
  ensure_handler_installed();
  Registry& state = registry();
  const std::lock_guard lock(state.mutex);
  ++state.steps_under_way;
}

Step::~Step() {
  --registry().steps_under_way;
}

void record_directory(const std::filesystem::path& path, const Hold&) {
  registry().directories.emplace(path, false);
}

void keep_directory(const std::filesystem::path& path) noexcept {
  Registry& state = registry();
  const std::lock_guard lock(state.mutex);
  if (const auto found = state.directories.find(path); found != state.directories.end()) {
    found->second = true;
  }
}

void forget_directory(const std::filesystem::path& path) noexcept {
  Registry& state = registry();
  const std::lock_guard lock(state.mutex);
  state.directories.erase(path);
}

void remove_directory(const std::filesystem::path& path) noexcept {
  Registry& state = registry();
  {
    const std::lock_guard lock(state.mutex);
    ++state.removals_under_way;
  }
  remove_tree(path);
  --state.removals_under_way;
  forget_directory(path);
}

void record_process_group(pid_t group, const Hold&) {
  registry().process_groups.insert(group);
}

void forget_process_group(pid_t group) noexcept {
  Registry& state = registry();
  const std::lock_guard lock(state.mutex);
  state.process_groups.erase(group);
}

}  // namespace hook_chain::interruption
