// hook-check that stops itself (SIGSTOP) at every step of its drain, so that a test can let a
// sender commit, or kill the hook, at exactly that point; SIGCONT takes it to the next step.
// Built for the tests only: the vek executable never stops itself.
#include <csignal>
#include <string_view>

#include "vek/commands.hpp"
#include "vek/drain_steps.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // as in vek itself
  vek::set_drain_observer([](std::string_view) { std::raise(SIGSTOP); });
  return vek::hook_check();
}
