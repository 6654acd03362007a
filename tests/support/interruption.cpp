#include "interruption.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>

#include "common/unique_fd.hpp"
#include "tree_removal.hpp"

namespace hook_chain::interruption {

namespace {

struct Registry {
  std::mutex mutex;
  std::set<std::filesystem::path> directories;
  std::set<pid_t> process_groups;
  // Removals by remove_directory() that started before the watcher took the mutex. Raised under
  // the mutex, lowered without it: a removal under way ends even while the watcher holds it.
  std::atomic<int> removals_under_way{0};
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

[[noreturn]] void clean_up_and_exit(int signal_number) {
  Registry& state = registry();
  // Never released: the process ends while holding it, so nothing new starts meanwhile.
  state.mutex.lock();
  for (const pid_t group : state.process_groups)
    ::kill(-group, SIGKILL);
  // A recorded leader is not reaped yet and its owner cannot reap it without the registry, so
  // waiting here is safe; it keeps a dying product from writing into a home being removed. The
  // wait is bounded, so a process stuck in the kernel cannot keep the suite from ending.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (const pid_t group : state.process_groups) {
    while (std::chrono::steady_clock::now() < give_up) {
      const pid_t reaped = ::waitpid(group, nullptr, WNOHANG);
      if (reaped != 0 && !(reaped < 0 && errno == EINTR)) break;
      const timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  // A home being removed by its owner is left to it, within a bound, rather than walked by two at
  // once; whatever is still recorded afterwards is removed here (a home already gone, at once).
  const auto removals_give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (state.removals_under_way.load() > 0 &&
         std::chrono::steady_clock::now() < removals_give_up) {
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  // A second try catches anything a step that was under way when the signal came still wrote.
  for (const auto& directory : state.directories) {
    for (int attempt = 0; attempt < 3 && !remove_tree(directory); ++attempt) {
    }
  }
  ::_exit(128 + signal_number);
}

void watch(int read_end) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = ::read(read_end, &byte, 1);
    if (got == 1) clean_up_and_exit(byte);
    if (got < 0 && errno == EINTR) continue;
    return;  // the pipe is gone: nothing left to watch
  }
}

// A descriptor of the suite's own above 0-2, whatever the suite was started with: with its
// standard streams closed, a pipe would otherwise take their numbers and be written as output.
posix::UniqueFd above_standard_streams(posix::UniqueFd fd, const char* what) {
  if (fd.get() > STDERR_FILENO) return fd;
  posix::UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved.is_open()) throw std::system_error(errno, std::system_category(), what);
  return moved;
}

// Everything that can fail is done before the watcher starts, so a failed installation leaves no
// thread behind and the next attempt starts from nothing.
void install_handler() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::system_category(), "interruption pipe");
  }
  posix::UniqueFd read_end(ends[0]);
  posix::UniqueFd write_end(ends[1]);
  read_end = above_standard_streams(std::move(read_end), "interruption pipe");
  write_end = above_standard_streams(std::move(write_end), "interruption pipe");
  if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    // A blocking write end could hang the handler on a full pipe.
    throw std::system_error(errno, std::system_category(), "interruption pipe");
  }
  signal_pipe_write_end.store(write_end.get());

  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  constexpr int signals[] = {SIGINT, SIGTERM};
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

void record_directory(const std::filesystem::path& path, const Hold&) {
  registry().directories.insert(path);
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
