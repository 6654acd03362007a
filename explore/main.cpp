// hook_chain_explore: concurrent histories of real vek runs, judged against the hook contract.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/syscall_trap.hpp"
#include "explorer.hpp"
#include "harness/check.hpp"
#include "keep_sandbox.hpp"
#include "options.hpp"
#include "product_path.hpp"
#include "report.hpp"

namespace explore {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int exit_clean = 0;
constexpr int exit_violation = 1;
constexpr int exit_setup = 2;

int setup_error(const std::string& what) {
  std::cerr << "hook_chain_explore: error: " << what << "\n";
  return exit_setup;
}

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  while (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    if (errno != EINTR) return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  }
  return seed;
}

int run(const std::vector<std::string_view>& arguments) {
  Options options;
  try {
    options = parse_options(arguments);
  } catch (const UsageError& error) {
    return setup_error(error.what());
  }
  if (options.help) {
    std::cout << help_text();
    return exit_clean;
  }
  if (options.version) {
    std::cout << version_text();
    return exit_clean;
  }
  // --vek, else HOOK_CHAIN_VEK, else the vek built in.
  const hook_chain::ProductChoice vek =
      options.vek ? hook_chain::ProductChoice{std::filesystem::absolute(*options.vek), "from --vek"}
                  : hook_chain::chosen_product();
  const std::filesystem::path& product = vek.path;
  if (const std::string why = hook_chain::why_product_cannot_run(product); !why.empty()) {
    return setup_error("cannot run the product " + product.string() + " (" + vek.reason +
                       "): " + why);
  }

  // Faults at calls need the trap: said in one line, before any history, when it cannot be had.
  bool call_faults_asked = options.faults.crash_point || options.faults.failed_call;
  if (options.replay) {
    const Plan replayed = parse_plan(*options.replay);
    call_faults_asked =
        std::any_of(replayed.operations.begin(), replayed.operations.end(),
                    [](const Operation& op) { return op.call_fault != CallFault::none; });
  }
  if (call_faults_asked) {
    if (const auto reason = syscall_trap::unavailable()) {
      return setup_error("faults at system calls cannot be had here (" + *reason + ")" +
                         (options.replay ? std::string(": the history holds some")
                                         : std::string(": give --no-crash-point and "
                                                       "--no-failed-call to explore without")));
    }
  }

  ExploreSettings settings;
  settings.seed = options.replay ? parse_plan(*options.replay).seed
                  : options.seed ? *options.seed
                                 : random_seed();
  settings.duration = std::chrono::seconds(options.seconds);
  settings.plan.agents = options.agents;
  settings.plan.faults = options.faults;
  settings.plan.bursts = options.bursts;
  settings.history.product = product;
  settings.plan.concurrency =
      options.concurrency > 0
          ? options.concurrency
          : static_cast<int>(std::max(1U, std::thread::hardware_concurrency()) * 2);
  settings.keep_home = hook_chain::keep_failed_sandboxes();

  const bool json = options.format == Format::json;
  const bool progress_shown = !json && ::isatty(STDOUT_FILENO) == 1;
  const bool plain_terminal = wants_plain_terminal(std::getenv("TERM"), std::getenv("NO_COLOR"));
  // A plain terminal gets no control sequences: the line is overwritten by a carriage return and
  // blanks, as far as the longest line written.
  std::size_t widest = 0;
  const auto clear_progress = [&] {
    if (plain_terminal) {
      std::cout << '\r' << std::string(widest, ' ') << '\r';
    } else {
      std::cout << "\r\x1b[K";
    }
  };
  const Clock::time_point started = Clock::now();
  Clock::time_point last_progress = started;
  const Progress progress = [&](const Tally& tally, Clock::duration left) {
    if (!progress_shown || Clock::now() - last_progress < std::chrono::milliseconds(250)) return;
    last_progress = Clock::now();
    const std::string line = progress_line(tally, Clock::now() - started, left);
    clear_progress();
    widest = std::max(widest, line.size());
    std::cout << line << std::flush;
  };

  Tally tally;
  std::optional<Finding> finding;
  try {
    finding = options.replay ? replay_history(parse_plan(*options.replay), settings, tally)
                             : explore_histories(settings, tally, progress);
  } catch (const std::exception& error) {
    if (progress_shown) clear_progress();
    std::cout << std::flush;
    return setup_error(error.what());
  }
  if (progress_shown) clear_progress();
  if (finding) tally.report(*finding);
  if (json) {
    if (finding) std::cout << json_finding(*finding, product);
    std::cout << json_summary(tally, settings.seed, vek);
  } else {
    if (finding) {
      std::cout << human_finding(*finding, product) << "\n";
      if (finding->outcome.kept_home) {
        std::cout << "home kept (HOOK_CHAIN_KEEP_SANDBOX is set): "
                  << finding->outcome.kept_home->string() << "\n";
      }
    } else if (options.replay) {
      std::cout << "the history did not violate in " << replay_tries << " tries\n";
    }
    std::cout << human_summary(tally, settings.seed, finding.has_value(), vek);
  }
  std::cout << std::flush;
  if (!std::cout) return setup_error("cannot write the report");
  return finding ? exit_violation : exit_clean;
}

}  // namespace
}  // namespace explore

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  try {
    return explore::run(arguments);
  } catch (const std::exception& error) {
    std::cerr << "hook_chain_explore: error: " << error.what() << "\n";
    return 2;
  } catch (const harness::Failure& failure) {
    // A fixture of the suite's that could not be laid out (the installed product's path).
    std::cerr << "hook_chain_explore: error: " << failure.message() << "\n";
    return 2;
  }
}
