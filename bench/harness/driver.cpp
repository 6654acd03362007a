// Runs both registry programs several times and prints the harness's cost per test next to
// GoogleTest's. Each program also runs once with a filter that selects nothing, so start-up (and
// building 10,000 names) is measured apart from the per-test cost.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "trivial_test_count.hpp"

extern char** environ;

namespace {

constexpr int kRepetitions = 7;

void check_call(int result, const char* what) {
  if (result != 0) throw std::system_error(result, std::system_category(), what);
}

// One run with standard output and error on /dev/null; the wall time from spawn to reap.
double run_seconds(const std::string& program, std::vector<std::string> arguments) {
  posix_spawn_file_actions_t actions;
  check_call(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  check_call(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0), "addopen");
  check_call(posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0), "addopen");
  std::string program_copy = program;
  std::vector<char*> argv{program_copy.data()};
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  check_call(spawned, "posix_spawn");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::system_category(), "waitpid");
  }
  const auto stop = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(program + " did not exit with status 0");
  }
  return std::chrono::duration<double>(stop - start).count();
}

double median_seconds(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<double> times;
  for (int repetition = 0; repetition < kRepetitions; ++repetition) {
    times.push_back(run_seconds(program, arguments));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// What the operating system charges for the thread that each test runs on: spawn and join of
// an empty std::thread, measured here so the harness's own share can be read off.
double thread_floor_microseconds() {
  std::vector<double> times;
  for (int repetition = 0; repetition < kRepetitions; ++repetition) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t index = 0; index < kTrivialTestCount; ++index)
      std::thread([] {}).join();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2] / kTrivialTestCount * 1e6;
}

struct Measured {
  const char* label;
  double total_seconds;
  double empty_seconds;
  double per_test_microseconds() const {
    return (total_seconds - empty_seconds) / kTrivialTestCount * 1e6;
  }
};

}  // namespace

int main() try {
  const std::string harness_program = HARNESS_REGISTRY_PATH;
  const std::string gtest_program = GTEST_REGISTRY_PATH;
  const double harness_empty = median_seconds(harness_program, {"--exact", "none"});
  const double gtest_empty = median_seconds(gtest_program, {"--gtest_filter=none"});

  const Measured gtest{"googletest (one thread)", median_seconds(gtest_program, {}), gtest_empty};
  const Measured rows[] = {
      {"harness, --test-threads 1", median_seconds(harness_program, {"--test-threads", "1"}),
       harness_empty},
      {"harness, default threads", median_seconds(harness_program, {}), harness_empty},
      gtest,
  };
  std::printf("%zu trivial tests, median of %d runs, start-up subtracted; %u processors\n",
              kTrivialTestCount, kRepetitions, std::thread::hardware_concurrency());
  std::printf("%-28s %12s %12s %14s %10s\n", "runner", "total s", "start-up s", "us per test",
              "vs gtest");
  for (const Measured& row : rows) {
    std::printf("%-28s %12.3f %12.3f %14.2f %9.2fx\n", row.label, row.total_seconds,
                row.empty_seconds, row.per_test_microseconds(),
                row.per_test_microseconds() / gtest.per_test_microseconds());
  }
  const double floor = thread_floor_microseconds();
  std::printf("%-28s %12s %12s %14.2f %9.2fx\n", "floor: spawn+join a thread", "", "", floor,
              floor / gtest.per_test_microseconds());
  return 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "harness_bench: %s\n", error.what());
  return 1;
}
