// Runs both registry programs several times and prints the harness's cost per test next to
// GoogleTest's. Each program also runs once with a filter that selects nothing, so start-up (and
// building the names) is measured apart from the per-test cost. The report goes either to
// /dev/null, where a write costs next to nothing, or into a pipe that this driver reads to its
// end, as CI reads a test program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "trivial_test_count.hpp"

extern char** environ;

namespace {

constexpr int kRepetitions = 11;
constexpr std::size_t kThreadSpawns = 2'000;

enum class ReportSink { dev_null, pipe };

void check_call(int result, const char* what) {
  if (result != 0) throw std::system_error(result, std::system_category(), what);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    close();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~FileDescriptor() { close(); }
  int get() const noexcept { return fd_; }
  void close() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

class SpawnActions {
 public:
  SpawnActions() { check_call(posix_spawn_file_actions_init(&actions_), "file actions"); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Reads the report to its end, as a reader that keeps up would, and throws the bytes away.
// Returns 0, or the errno of a failed read.
int drain(int fd) {
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got == 0) return 0;
    if (got < 0 && errno != EINTR) return errno;
  }
}

// One run with standard error on /dev/null; the wall time from spawn to reap.
double run_seconds(const std::string& program, std::vector<std::string> arguments,
                   ReportSink sink) {
  SpawnActions actions;
  FileDescriptor read_end;
  FileDescriptor write_end;
  if (sink == ReportSink::pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::system_category(), "pipe2");
    }
    read_end = FileDescriptor(ends[0]);
    write_end = FileDescriptor(ends[1]);
    check_call(posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1), "adddup2");
  } else {
    check_call(posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0),
               "addopen");
  }
  check_call(posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0),
             "addopen");
  std::string program_copy = program;
  std::vector<char*> argv{program_copy.data()};
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  check_call(posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ),
             "posix_spawn");
  write_end.close();
  const int read_error = sink == ReportSink::pipe ? drain(read_end.get()) : 0;
  read_end.close();  // a child still writing after a failed read gets EPIPE and ends
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::system_category(), "waitpid");
  }
  const auto stop = std::chrono::steady_clock::now();
  if (read_error != 0) throw std::system_error(read_error, std::system_category(), "read");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(program + " did not exit with status 0");
  }
  return std::chrono::duration<double>(stop - start).count();
}

double median_seconds(const std::string& program, const std::vector<std::string>& arguments,
                      ReportSink sink) {
  std::vector<double> times;
  for (int repetition = 0; repetition < kRepetitions; ++repetition) {
    times.push_back(run_seconds(program, arguments, sink));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// For comparison: what starting and joining a thread costs, which the harness once paid per
// test and now pays once per worker.
double thread_spawn_microseconds() {
  std::vector<double> times;
  for (int repetition = 0; repetition < kRepetitions; ++repetition) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t index = 0; index < kThreadSpawns; ++index)
      std::thread([] {}).join();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2] / kThreadSpawns * 1e6;
}

struct Measured {
  std::string label;
  double total_seconds;
  double empty_seconds;
  double per_test_microseconds() const {
    return (total_seconds - empty_seconds) / kTrivialTestCount * 1e6;
  }
};

void print_row(const Measured& row, const Measured& gtest) {
  std::printf("%-34s %10.3f %12.3f %12.2f %9.2fx\n", row.label.c_str(), row.total_seconds,
              row.empty_seconds, row.per_test_microseconds(),
              row.per_test_microseconds() / gtest.per_test_microseconds());
}

}  // namespace

int main() try {
  const std::string harness_program = HARNESS_REGISTRY_PATH;
  const std::string gtest_program = GTEST_REGISTRY_PATH;
  std::printf("%zu trivial tests, median of %d runs, start-up subtracted; %u processors\n",
              kTrivialTestCount, kRepetitions, std::thread::hardware_concurrency());
  std::printf("%-34s %10s %12s %12s %10s\n", "runner", "total s", "start-up s", "us per test",
              "vs gtest");
  for (const ReportSink sink : {ReportSink::dev_null, ReportSink::pipe}) {
    const std::string where = sink == ReportSink::pipe ? ", pipe" : ", /dev/null";
    const double harness_empty = median_seconds(harness_program, {"--exact", "none"}, sink);
    const double gtest_empty = median_seconds(gtest_program, {"--gtest_filter=none"}, sink);
    const Measured gtest{"googletest" + where, median_seconds(gtest_program, {}, sink),
                         gtest_empty};
    print_row({"harness, 1 thread" + where,
               median_seconds(harness_program, {"--test-threads", "1"}, sink), harness_empty},
              gtest);
    print_row({"harness, default threads" + where, median_seconds(harness_program, {}, sink),
               harness_empty},
              gtest);
    print_row(gtest, gtest);
  }
  std::printf("%-34s %10s %12s %12.2f\n", "for comparison: spawn+join a thread", "", "",
              thread_spawn_microseconds());
  return 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "harness_bench: %s\n", error.what());
  return 1;
}
