// The harness entry with everything explicit: command line to report to exit status.
#include <exception>
#include <optional>

#include "backtrace.hpp"
#include "capture.hpp"
#include "format/checked_report.hpp"
#include "format/formatter.hpp"
#include "format/log_file.hpp"
#include "harness/run.hpp"
#include "options.hpp"
#include "runner.hpp"
#include "shuffle.hpp"

namespace harness {
namespace {

// Shared by failed tests, a refused command line, a before_run that declines and a caught
// exception, so the status alone does not tell them apart.
constexpr int kFailureStatus = 101;

// Only the exact text "0" or an absent variable means off; an empty value or "00" means on.
bool switched_on(const Environment& env, std::string_view name) {
  const auto found = env.find(name);
  return found != env.end() && found->second != "0";
}

bool colour_wanted(const Options& options, const RunContext& context) {
  switch (options.color) {
    case ColorChoice::always:
      return true;
    case ColorChoice::never:
      return false;
    case ColorChoice::automatic:
      // With capture off, the automatic choice is no colour even on a terminal.
      return options.capture && context.out_is_terminal;
  }
  return false;
}

int refuse(std::ostream& err, const Refusal& refusal) {
  err << "error: " << refusal.reason << '\n' << std::flush;
  return kFailureStatus;
}

int run_selected(Selection selection, const Options& options, std::size_t threads,
                 const RunContext& context, const VariableNames& names) {
  std::optional<std::uint64_t> shuffle_seed;
  // A given seed shuffles even without the shuffle option, and wins over a drawn one. The seed
  // also goes to run_plan, which passes it to the report, so a drawn order can be known
  // afterwards.
  if (options.shuffle || options.shuffle_seed) {
    shuffle_seed = options.shuffle_seed.value_or(draw_shuffle_seed());
    shuffle_tests(selection.tests, *shuffle_seed);
  }
  // Both process-wide settings are made before run_plan starts its worker threads.
  set_backtraces_enabled(switched_on(context.env, names.backtrace_switch));
  if (options.capture) install_output_capture();

  const FormatSettings format_settings{colour_wanted(options, context), threads > 1,
                                       options.report_time, options.show_output,
                                       context.out_is_terminal};
  const auto formatter = make_formatter(options.format, *context.out, format_settings);
  CheckedFormatter report(*formatter, *context.out);
  // Declared outside the `if` because `targets` keeps a raw pointer to its formatter, which must
  // stay valid until the run is over.
  std::optional<LogFile> log_file;
  std::vector<ReportFormatter*> targets{&report};
  if (options.logfile) targets.push_back(&log_file.emplace(*options.logfile).formatter());
  TeeFormatter everything(std::move(targets));

  RunnerSettings runner_settings;
  runner_settings.threads = threads;
  runner_settings.capture = options.capture;
  runner_settings.fail_fast = options.fail_fast;
  runner_settings.slow_test_notice = context.slow_test_notice;
  // Left unset, no test fails for its duration.
  if (options.ensure_time) runner_settings.time_limits = context.time_limits;
  runner_settings.backtrace_switch = names.backtrace_switch;
  runner_settings.before_summary = context.before_summary;

  const RunTotals totals = run_plan(selection.tests, selection.filtered_out, shuffle_seed,
                                    runner_settings, everything, *context.err);
  // Ignored and filtered-out tests do not affect the status, so a run that selects nothing
  // succeeds.
  return totals.failed == 0 ? 0 : kFailureStatus;
}

int run_command_line(std::span<const TestDescriptor> registry, const RunContext& context) {
  std::ostream& out = *context.out;
  std::ostream& err = *context.err;
  // The argument list may be empty, and subspan(1) on an empty span is undefined, hence the two
  // checks.
  const std::string program = context.args.empty() ? std::string() : context.args.front();
  const std::span<const std::string> arguments =
      context.args.empty() ? std::span<const std::string>()
                           : std::span<const std::string>(context.args).subspan(1);

  const VariableNames names(context.variable_prefix);
  auto parsed = parse_command_line(arguments, context.env, names);
  if (const auto* refusal = std::get_if<Refusal>(&parsed)) return refuse(err, *refusal);
  // Refers into `parsed`, which therefore has to live until run_selected returns.
  const Options& options = std::get<Options>(parsed);

  // Help is answered before tests are selected, and a listing before the thread count is resolved,
  // so a thread count that would be refused does not prevent either.
  if (options.help) {
    out << help_text(program, context.variable_prefix, context.suite_help);
    check_report_stream(out);
    return 0;
  }
  if (options.logfile) err << "warning: `--logfile` is deprecated\n" << std::flush;

  Selection selection = select_tests(registry, options);
  if (options.list) {
    write_listing(options.format, out, selection);
    check_report_stream(out);
    return 0;
  }
  const auto threads = resolve_thread_count(options, context.env, names);
  if (const auto* refusal = std::get_if<Refusal>(&threads)) return refuse(err, *refusal);
  // Called only when tests are about to run, not for help or a listing. What it wrote to `err` is
  // flushed even if it declines.
  if (context.before_run) {
    const bool go_on = context.before_run(err);
    err << std::flush;
    if (!go_on) return kFailureStatus;
  }
  return run_selected(std::move(selection), options, std::get<std::size_t>(threads), context,
                      names);
}

}  // namespace

// Turns a std::exception from any stage into a message and the failure status. One thrown by the
// formatter during the run arrives here after the worker threads have been joined, since leaving
// run_plan's pool waits for them.
int run_tests(std::span<const TestDescriptor> registry, const RunContext& context) {
  try {
    return run_command_line(registry, context);
  } catch (const ReportWriteError& error) {
    *context.err << "error: io error when listing tests: " << error.what() << '\n' << std::flush;
  } catch (const std::exception& error) {
    *context.err << "error: " << error.what() << '\n' << std::flush;
  }
  return kFailureStatus;
}

}  // namespace harness
