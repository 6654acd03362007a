/*
 * Puts the timeout program in front of a command, which then runs as its child and under its
 * clock.
 */
#include "bounded_run.hpp"

#include <string>
#include <utility>

namespace vek_test {

Command bounded(Command command, std::chrono::seconds bound) {
  // A 15 s bound gives: timeout --signal=KILL 15 PROGRAM ARGS.
  std::vector<std::string> args{"--signal=KILL", std::to_string(bound.count()),
                                command.executable.string()};
  args.insert(args.end(), command.args.begin(), command.args.end());
  return Command{"/usr/bin/timeout", std::move(args), std::move(command.env)};
}

Finished run_bounded(const Command& command, std::string_view input) {
  return run(bounded(command), input);
}

}  // namespace vek_test
