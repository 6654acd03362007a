// hook_chain_explore: concurrent histories of real vek runs, judged against the hook contract.
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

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

// Empty when the product can be run; else why not.
std::string why_product_cannot_run(const std::filesystem::path& product) {
  struct stat info {};
  if (::stat(product.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (::access(product.c_str(), X_OK) != 0) return std::strerror(errno);
  return {};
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
  const std::filesystem::path product =
      options.vek ? std::filesystem::absolute(*options.vek) : hook_chain::product_executable_path();
  if (const std::string why = why_product_cannot_run(product); !why.empty()) {
    return setup_error("cannot run the product " + product.string() + ": " + why);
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
  const Clock::time_point started = Clock::now();
  Clock::time_point last_progress = started;
  const Progress progress = [&](const Tally& tally, Clock::duration left) {
    if (!progress_shown || Clock::now() - last_progress < std::chrono::milliseconds(250)) return;
    last_progress = Clock::now();
    std::cout << "\r\x1b[K" << progress_line(tally, Clock::now() - started, left) << std::flush;
  };

  Tally tally;
  std::optional<Finding> finding;
  try {
    finding = options.replay ? replay_history(parse_plan(*options.replay), settings, tally)
                             : explore_histories(settings, tally, progress);
  } catch (const std::exception& error) {
    if (progress_shown) std::cout << "\r\x1b[K" << std::flush;
    return setup_error(error.what());
  }
  if (progress_shown) std::cout << "\r\x1b[K";
  if (finding) tally.report(*finding);
  if (json) {
    if (finding) std::cout << json_finding(*finding, product);
    std::cout << json_summary(tally, settings.seed);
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
    std::cout << human_summary(tally, settings.seed, finding.has_value());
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
