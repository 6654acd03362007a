// hook_chain_explore: concurrent histories of real vek runs, judged against the hook contract.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/available_cores.hpp"
#include "common/never_destroyed.hpp"
#include "common/syscall_trap.hpp"
#include "explore/explorer.hpp"
#include "explore/options.hpp"
#include "explore/report.hpp"
#include "explore/sweep.hpp"
#include "explore/sweep_report.hpp"
#include "harness/interrupt.hpp"
#include "support/evidence/keep_sandbox.hpp"
#include "support/fixture_error.hpp"
#include "support/product_path.hpp"
#include "support/stray_signals.hpp"

namespace explore {
namespace {

using Clock = std::chrono::steady_clock;

// These values are the exit statuses that the help text promises. main repeats the set-up status
// as a literal 2, so a change here has to be made in both places.
constexpr int exit_clean = 0;
constexpr int exit_violation = 1;
constexpr int exit_setup = 2;

// All the program writes to standard output goes through here, under one lock, so that the report
// an interruption writes (on the interrupt watcher's thread) never interleaves with the main
// thread's and the report is never written twice. Never destroyed: the watcher may use it while
// the process ends.
struct Output {
  std::mutex mutex;
  bool closed = false;       // the report is out, or being written by the interruption
  bool interrupted = false;  // the interruption wrote it: the process is about to end by its signal
  // Set once before the exploration starts.
  std::uint64_t seed = 0;
  support::ProductChoice vek;
  bool json = false;
  bool progress_shown = false;
  bool plain_terminal = false;
  std::size_t widest = 0;  // the longest progress line written
  Standing standing;
};

Output& output() {
  static common::NeverDestroyed<Output> instance;
  return instance.get();
}

// A plain terminal gets no control sequences: the line is overwritten by a carriage return and
// blanks, as far as the longest line written. The caller holds the lock.
void clear_progress(Output& out) {
  if (!out.progress_shown) return;
  if (out.plain_terminal) {
    std::cout << '\r' << std::string(out.widest, ' ') << '\r';
  } else {
    std::cout << "\r\x1b[K";
  }
}

// The interruption ends the process by its signal once its report is out; until then the main
// thread waits here, so that it never ends the process with a status of its own.
[[noreturn]] void wait_for_the_interruption() {
  for (;;)
    ::pause();
}

bool interrupted() {
  Output& out = output();
  const std::scoped_lock lock(out.mutex);
  return out.interrupted;
}

// The main thread's last words on standard output.
void write_report(const std::string& text) {
  Output& out = output();
  {
    const std::scoped_lock lock(out.mutex);
    if (!out.interrupted) {
      clear_progress(out);
      std::cout << text << std::flush;
      out.closed = true;
      return;
    }
  }
  wait_for_the_interruption();
}

// On SIGINT, SIGTERM, SIGHUP or SIGQUIT: the seed, the counts and every violation found so far, in
// the format chosen; the harness then removes the homes, kills the runs and ends the process by
// the signal. Bounded: a main thread stuck writing its own report is waited for 2 s at most.
void report_interruption(int signal_number) {
  Output& out = output();
  // Tried, not waited for with a time-out: ThreadSanitizer does not see a timed lock taken.
  std::unique_lock lock(out.mutex, std::defer_lock);
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(2);
  while (!lock.try_lock()) {
    if (Clock::now() >= give_up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (out.closed) return;
  out.closed = out.interrupted = true;
  clear_progress(out);
  Standing::Snapshot standing = out.standing.snapshot();
  standing.tally.violations.clear();
  for (const Finding& finding : standing.findings)
    for (const Violation& violation : finding.violations)
      ++standing.tally.violations[violation.kind];
  std::string text;
  for (const Finding& finding : standing.findings)
    text += out.json ? json_finding(finding, out.vek.path)
                     : human_finding(finding, out.vek.path) + "\n";
  text += out.json ? json_summary(standing.tally, out.seed, out.vek, signal_number)
                   : human_summary(standing.tally, out.seed, !standing.findings.empty(), out.vek,
                                   signal_number);
  std::cout << text << std::flush;
}

int setup_error(const std::string& what) {
  // Once interrupted, what fails is the clean-up's doing: the interruption has the last word.
  if (interrupted()) wait_for_the_interruption();
  std::cerr << "hook_chain_explore: error: " << what << "\n";
  return exit_setup;
}

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  // A signal that interrupts the call only causes a retry. On any other error the clock's tick
  // count serves instead, since the seed has to vary between runs but need not be secret.
  while (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    if (errno != EINTR) return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  }
  return seed;
}

// The sweep: its violating points printed as they come, then the counts.
int sweep(ExploreSettings settings, bool bounded, const support::ProductChoice& vek) {
  Output& out = output();
  if (bounded) settings.history.deadline = Clock::now() + settings.duration;
  const auto print = [&](const std::string& text) {
    const std::scoped_lock lock(out.mutex);
    if (out.closed) return;
    std::cout << text << std::flush;
  };
  Tally tally;
  SweepResult result;
  try {
    result = run_sweep(settings, tally, [&](const SweepFinding& finding) {
      print(out.json ? json_sweep_finding(finding, vek.path)
                     : human_sweep_finding(finding, vek.path));
    });
  } catch (const std::exception& error) {
    if (interrupted()) wait_for_the_interruption();
    {
      const std::scoped_lock lock(out.mutex);
      out.closed = true;
    }
    return setup_error(error.what());
  }
  write_report(out.json
                   ? json_sweep_summary(result) + json_summary(tally, settings.seed, vek)
                   : human_sweep_summary(result) +
                         human_summary(tally, settings.seed, result.violating_points > 0, vek));
  if (!std::cout) return setup_error("cannot write the report");
  return result.violating_points > 0 ? exit_violation : exit_clean;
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
  const support::ProductChoice vek =
      options.vek ? support::ProductChoice{std::filesystem::absolute(*options.vek), "from --vek"}
                  : support::chosen_product();
  const std::filesystem::path& product = vek.path;
  if (const std::string why = support::why_product_cannot_run(product); !why.empty()) {
    return setup_error("cannot run the product " + product.string() + " (" + vek.reason +
                       "): " + why);
  }

  // Faults at calls need the trap: said in one line, before any history, when it cannot be had.
  bool call_faults_asked =
      options.faults.crash_point || options.faults.failed_call || options.faults.power_cut;
  if (options.replay) {
    const Plan replayed = parse_plan(*options.replay);
    call_faults_asked =
        std::any_of(replayed.operations.begin(), replayed.operations.end(),
                    [](const Operation& op) { return op.call_fault != CallFault::none; });
  }
  if (call_faults_asked) {
    if (const auto reason = common::syscall_trap::unavailable()) {
      return setup_error("faults at system calls cannot be had here (" + *reason + ")" +
                         (options.replay ? std::string(": the history holds some")
                                         : std::string(": give --no-crash-point, "
                                                       "--no-failed-call and --no-power-cut to "
                                                       "explore without")));
    }
  }

  Output& out = output();
  ExploreSettings settings;
  settings.seed = options.replay ? parse_plan(*options.replay).seed
                  : options.seed ? *options.seed
                                 : random_seed();
  settings.duration = std::chrono::seconds(options.seconds);
  settings.plan.agents = options.agents;
  settings.plan.faults = options.faults;
  settings.plan.bursts = options.bursts;
  settings.history.product = product;
  settings.history.lease_grace = options.lease_grace;
  settings.plan.concurrency = options.concurrency > 0
                                  ? options.concurrency
                                  : static_cast<int>(common::available_cores() * 2);
  settings.keep_home = support::keep_failed_sandboxes();
  settings.standing = &out.standing;

  const bool json = options.format == Format::json;
  {
    const std::scoped_lock lock(out.mutex);
    out.seed = settings.seed;
    out.vek = vek;
    out.json = json;
    out.progress_shown = !json && ::isatty(STDOUT_FILENO) == 1;
    out.plain_terminal = wants_plain_terminal(std::getenv("TERM"), std::getenv("NO_COLOR"));
  }
  // A product's stray signal to its parent (SIGUSR1, SIGTSTP, ...) must not end or stop the
  // exploration; the interrupting ones report what was found before the process ends by them.
  support::keep_products_from_reaching_the_suite();
  harness::on_interrupt(report_interruption);

  const Clock::time_point started = Clock::now();
  Clock::time_point last_progress = started;
  const Progress progress = [&](const Tally& tally, Clock::duration left) {
    if (!out.progress_shown || Clock::now() - last_progress < std::chrono::milliseconds(250))
      return;
    last_progress = Clock::now();
    const std::string line = progress_line(tally, Clock::now() - started, left);
    const std::scoped_lock lock(out.mutex);
    if (out.closed) return;
    clear_progress(out);
    out.widest = std::max(out.widest, line.size());
    std::cout << line << std::flush;
  };

  if (options.sweep) return sweep(settings, options.seconds_given, vek);

  Tally tally;
  std::optional<Finding> finding;
  try {
    finding = options.replay ? replay_history(parse_plan(*options.replay), settings, tally)
                             : explore_histories(settings, tally, progress);
  } catch (const std::exception& error) {
    if (interrupted()) wait_for_the_interruption();
    {
      const std::scoped_lock lock(out.mutex);
      clear_progress(out);
      std::cout << std::flush;
      out.closed = true;
    }
    return setup_error(error.what());
  }
  if (finding) tally.report(*finding);
  std::string report;
  if (json) {
    if (finding) report += json_finding(*finding, product);
    report += json_summary(tally, settings.seed, vek);
  } else {
    if (finding) {
      report += human_finding(*finding, product) + "\n";
      if (finding->outcome.kept_home) {
        report +=
            "home kept (HOOK_CHAIN_KEEP_SANDBOX is set): " + finding->outcome.kept_home->string() +
            "\n";
      }
    } else if (options.replay) {
      report += "the history did not violate in " + std::to_string(replay_tries) + " tries\n";
    }
    report += human_summary(tally, settings.seed, finding.has_value(), vek);
  }
  write_report(report);
  if (!std::cout) return setup_error("cannot write the report");
  return finding ? exit_violation : exit_clean;
}

}  // namespace
}  // namespace explore

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  int status = 2;
  try {
    status = explore::run(arguments);
  } catch (const std::exception& error) {
    std::cerr << "hook_chain_explore: error: " << error.what() << "\n";
  } catch (const support::FixtureError& failure) {
    // A fixture of the suite's that could not be laid out (the installed product's path).
    std::cerr << "hook_chain_explore: error: " << failure.message() << "\n";
  }
  // The watcher is retired before main returns; an interrupt that came meanwhile ends the
  // process by its signal.
  harness::shutdown();
  return status;
}
