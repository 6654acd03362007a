// The harness entry for a test program's main(): the process's own arguments, environment and
// standard output.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <utility>

#include "common/file_io.hpp"
#include "fd_stream.hpp"
#include "harness/interrupt.hpp"
#include "harness/run.hpp"

extern char** environ;

namespace harness {
namespace {

// argv as the kernel holds it, so run_tests() needs no arguments from main().
std::vector<std::string> own_arguments() {
  const std::string all = common::read_whole_file("/proc/self/cmdline");
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    arguments.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

Environment own_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

// A reader that goes away (`--list | head -1`) must give the report writer EPIPE, which it
// reports, rather than end the process. Child processes get their dispositions reset by whoever
// starts them.
void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGPIPE, &action, nullptr) != 0) {
    throw std::system_error(errno, std::system_category(), "ignoring SIGPIPE");
  }
}

}  // namespace

void run_tests(std::span<const TestDescriptor> registry, std::string_view variable_prefix,
               std::string_view suite_help, BeforeRun before_run) {
  int status = 101;
  {
    FdStreamBuf report_buffer(STDOUT_FILENO);
    std::ostream report(&report_buffer);
    try {
      ignore_broken_pipes();
      RunContext context;
      context.args = own_arguments();
      context.env = own_environment();
      context.out = &report;
      context.err = &std::cerr;
      context.out_is_terminal = ::isatty(STDOUT_FILENO) == 1;
      context.suite_help = suite_help;
      context.before_run = std::move(before_run);
      context.variable_prefix = variable_prefix;
      status = run_tests(registry, context);
    } catch (const std::exception& error) {
      std::cerr << "error: " << error.what() << '\n';
    }
  }
  std::cerr.flush();
  shutdown();
  if (status != 0) std::exit(status);
}

}  // namespace harness
