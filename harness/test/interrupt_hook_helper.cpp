// A test program that registers clean-ups with the interrupt hook and holds a test until it is
// signalled; interrupt_hook_test runs it. Its own lines go straight to descriptor 2, so capture
// does not hold them back. With IGNORED_SIGNAL=N, signal N is ignored before the hook is installed.
// With PROBE=signal-in-step, a step of the shutdown sends the program SIGTERM; with
// PROBE=watcher-left, the program says whether the watcher thread runs, once the hook is
// installed and again once run_tests returned; with
// PROBE=signal-before-summary, the program sends itself SIGTERM once the tests are over and, once
// the clean-ups have run, lets the summary be written.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "harness/interrupt.hpp"
#include "harness/run.hpp"

namespace {

void say(const std::string& line) {
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

void passes() {}

void waits_for_the_signal() {
  say("waiting\n");
  // Bounded, so a lost signal cannot leave the program behind.
  std::this_thread::sleep_for(std::chrono::seconds(20));
}

void must_not_start() {
  say("a test started after the interruption\n");
}

constexpr harness::TestDescriptor kRegistry[] = {
    {.name = "a_passes", .run = passes},
    {.name = "b_waits_for_the_signal", .run = waits_for_the_signal},
    {.name = "c_must_not_start", .run = must_not_start},
};

bool watcher_runs() {
  bool found = false;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      found = found || name == harness::kWatcherName;
    }
    ::closedir(tasks);
  }
  return found;
}

// The order is forced: the interruption has run its clean-ups, and waits for nothing but the
// report, before the summary's first byte.
int run_with_a_signal_before_the_summary() {
  static std::atomic<bool> cleaned_up{false};
  harness::on_interrupt([](int) { cleaned_up = true; });
  harness::RunContext context;
  context.args = {"interrupt_hook_helper", "--test-threads", "1", "--exact", "a_passes"};
  context.out = &std::cout;
  context.err = &std::cerr;
  context.before_summary = [] {
    ::kill(::getpid(), SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cleaned_up && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const int status = harness::run_tests(kRegistry, context);
  harness::shutdown();
  return status;
}

}  // namespace

int main() {
  const char* probe_variable = std::getenv("PROBE");
  const std::string_view probe = probe_variable != nullptr ? probe_variable : "";
  // As a program started under nohup, or as a script's background job, would find it.
  if (const char* ignored = std::getenv("IGNORED_SIGNAL")) std::signal(std::atoi(ignored), SIG_IGN);
  harness::on_interrupt([](int) { throw std::runtime_error("the first clean-up gave up"); });
  harness::on_interrupt([](int signal_number) {
    say("cleaned up after signal " + std::to_string(signal_number) + "\n");
  });
  if (probe == "signal-before-summary") return run_with_a_signal_before_the_summary();
  if (probe == "watcher-left") say(watcher_runs() ? "the watcher runs\n" : "no watcher\n");
  if (probe == "signal-in-step") {
    harness::on_shutdown([] {
      ::kill(::getpid(), SIGTERM);
      say("the step ended\n");
    });
  }
  harness::run_tests(kRegistry, "HELPER_");
  if (probe == "watcher-left") say(watcher_runs() ? "the watcher runs\n" : "no watcher\n");
  return 0;
}
