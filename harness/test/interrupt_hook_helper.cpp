// A test program that registers clean-ups with the interrupt hook and holds a test until it is
// signalled; interrupt_hook_test runs it. Its own lines go straight to descriptor 2, so capture
// does not hold them back. With IGNORED_SIGNAL=N, signal N is ignored before the hook is installed.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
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

}  // namespace

int main() {
  // As a program started under nohup, or as a script's background job, would find it.
  if (const char* ignored = std::getenv("IGNORED_SIGNAL")) std::signal(std::atoi(ignored), SIG_IGN);
  harness::on_interrupt([](int) { throw std::runtime_error("the first clean-up gave up"); });
  harness::on_interrupt([](int signal_number) {
    say("cleaned up after signal " + std::to_string(signal_number) + "\n");
  });
  harness::run_tests(kRegistry, "HELPER_");
  return 0;
}
