// vek: leaves messages for agents and hands them over through the agent host's hooks.
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "vek/commands.hpp"
#include "vek/diagnostics.hpp"
#include "vek/posix_io.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: vek COMMAND [ARGUMENTS]\n"
    "\n"
    "Leaves messages for agents and hands them over through the agent host's hooks.\n"
    "\n"
    "Commands:\n"
    "  deliver RECIPIENT SENDER  store the message read from standard input (at most 1 MiB)\n"
    "                            for the registered agent RECIPIENT\n"
    "                            (exit status 0 stored, 1 nothing stored, 3 may have been\n"
    "                            stored: its commit failed where the disk may have kept it)\n"
    "  hook-check                hook: print the waiting messages as the host's JSON reply\n"
    "  hook-idle                 hook for the Stop event: mark the agent idle and ready\n"
    "\n"
    "Options:\n"
    "  -h, --help                show this help\n"
    "  -V, --version             show the version\n"
    "\n"
    "Hooks read the host's JSON on standard input: \"session_id\" (VEK_SESSION_ID stands in\n"
    "when it is missing) and \"hook_event_name\" (default \"UserPromptSubmit\"). They always\n"
    "exit 0 and report problems on standard error.\n"
    "Data lives in $KIV_HOME, else in $HOME/.kiv. Shown messages are removed by later\n"
    "deliveries once VEK_RETENTION_SECONDS (default 604800, 7 days) have passed.\n";

// Kept apart from 1, which main returns for an exception.
constexpr int kUsageError = 2;

// The result is meant to be returned as the exit status. If the usage cannot be written, write_all
// throws and main ends with 1 instead.
int usage_error(std::string_view problem) {
  vek::report(problem);
  vek::write_all(STDERR_FILENO, kUsage, "cannot write the usage");
  return kUsageError;
}

// Picks the command from the first argument and returns the exit status; the program name is
// already gone from `args`. The views point into argv, which outlives them.
int run(const std::vector<std::string_view>& args) {
  if (args.empty()) return usage_error("no command given");
  const std::string_view command = args.front();
  if (command == "-h" || command == "--help" || command == "help") {
    vek::write_all(STDOUT_FILENO, kUsage, "cannot write the usage");
    return 0;
  }
  if (command == "-V" || command == "--version") {
    // The literals are joined at compile time, so VEK_VERSION must expand to a string literal.
    vek::write_all(STDOUT_FILENO, "vek " VEK_VERSION "\n", "cannot write the version");
    return 0;
  }
  if (command == "deliver") {
    // The count includes the command itself: "deliver bob amy" makes three, with bob as recipient
    // and amy as sender.
    if (args.size() != 3) return usage_error("deliver takes RECIPIENT and SENDER");
    return vek::deliver(args[1], args[2]);
  }
  if (command == "hook-check" || command == "hook-idle") {
    // Still exit 0: the host would take any other status from a hook as the agent's failure.
    if (args.size() != 1) {
      vek::report(std::string(command) + " takes no arguments; nothing was done");
      return 0;
    }
    // The hook's result becomes the exit status unchanged, and an exception that escapes it ends
    // as 1 in main.
    return command == "hook-check" ? vek::hook_check() : vek::hook_idle();
  }
  return usage_error("unknown command " + vek::json_quoted(command));
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away must show up as a failed write (which undoes a drain), not as death.
  std::signal(SIGPIPE, SIG_IGN);
  // Past the file size limit a write fails (EFBIG) instead of killing vek: a hook still exits 0,
  // and a delivery says what became of its message.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return run(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    vek::report(error.what());
    return 1;
  }
}
