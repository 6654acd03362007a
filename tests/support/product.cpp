// The product command runner: hook runs and the deliver run.
#include "product.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/utf8.hpp"
#include "harness/check.hpp"
#include "home_survey.hpp"
#include "interruption.hpp"
#include "json_string.hpp"
#include "product_path.hpp"
#include "test_transcript.hpp"

namespace hook_chain {

namespace {

std::atomic<std::chrono::milliseconds::rep> time_limit_ms{30'000};

// What a product leaves running outside its group (a daemon in a session of its own, say) comes
// back to the suite once its parents are gone, instead of going to init, where it could outlive
// the run and write into other tests' homes.
void become_subreaper_once() {
  static std::once_flag once;
  std::call_once(once, child_process::become_subreaper);
}

// Kills and reaps what the run with product `product`, started at `run_start`, left running, and
// names each on standard error. Claimed: what is still in the product's session, and whatever
// left it that started during the run, unless it is in the session of a product still running,
// whose own run claims it. Runs that overlap may claim each other's leavers that changed session;
// they are killed all the same.
std::vector<OtherProcess> collect_left_running(pid_t product, std::uint64_t run_start,
                                               const std::string& subcommand) {
  const std::vector<pid_t> running = child_process::unreaped_children();
  const auto is_ours = [&](const child_process::AdoptedProcess& process) {
    if (process.session == product) return true;
    if (std::find(running.begin(), running.end(), process.session) != running.end()) return false;
    return process.start_ticks >= run_start;
  };
  std::vector<OtherProcess> left;
  for (auto& stray : child_process::collect_adopted(is_ours, product, std::chrono::seconds(2))) {
    left.push_back({stray.pid, std::move(stray.command_line)});
    std::fprintf(stderr, "hook_chain: the product's %s left a process running, killed: %s\n",
                 subcommand.c_str(), describe_process(left.back()).c_str());
  }
  return left;
}

// How a run that could not be started or followed to its end fails the test: the words before
// the process layer's description. A run whose input could not be written fails with the
// description alone.
struct FailureWords {
  std::string not_started;
  std::string not_finished;
};

// The transcript's record of one run, however it ended: what was asked, how it ended, and what
// it changed in the home (listed just before and just after the run).
ProductRunRecord start_record(const child_process::Command& command, std::string_view input) {
  ProductRunRecord record;
  record.executable = command.executable.string();
  record.arguments = command.args;
  record.environment.assign(command.env_overrides.begin(), command.env_overrides.end());
  record.input = std::string(input);
  return record;
}

void record_ending(ProductRunRecord& record, const child_process::Error& error) {
  const std::string_view description = error.what();
  const auto* timed_out = dynamic_cast<const child_process::TimedOut*>(&error);
  if (error.stage() == child_process::Error::Stage::spawn) {
    record.ending.kind = RunEnding::Kind::not_started;
    record.ending.start_error = description;
  } else if (timed_out != nullptr) {
    record.ending.time_bound = timed_out->bound();
    record.ending.kind = RunEnding::Kind::timed_out;
    if (timed_out->child_had_ended) {
      record.ending.kind = RunEnding::Kind::output_held;
      record.ending.exit_status = timed_out->exit_code;
      record.ending.signal = timed_out->signal;
      for (const auto& holder : timed_out->pipe_holders)
        record.ending.output_holders.push_back({holder.pid, holder.command_line});
    }
  } else {
    record.ending.kind = RunEnding::Kind::broken_off;
    record.ending.error = description;
  }
}

// The output moves into the record, which keeps only what its rendering shows (compact_stream).
void record_ending(ProductRunRecord& record, child_process::Result&& result) {
  record.wall_time = result.wall_time;
  if (result.signal != 0) {
    record.ending.kind = RunEnding::Kind::signalled;
    record.ending.signal = result.signal;
  } else {
    record.ending.kind = RunEnding::Kind::exited;
    record.ending.exit_status = result.exit_code;
  }
  record.standard_output = {std::move(result.stdout_bytes), result.stdout_dropped, 0};
  record.standard_error = {std::move(result.stderr_bytes), result.stderr_dropped, 0};
  compact_stream(record.standard_output);
  compact_stream(record.standard_error);
}

// The one way the product runs: announced to the interruption registry, bounded in time,
// recorded in the test's transcript however it ends (before any failure reaches the test), and
// what it left running killed and named. A run that cannot be started or finished fails the test.
// `take` makes the caller's result from the run's output before the output moves into the record,
// so the output is copied only where the caller keeps it.
template <typename Take>
auto run_product(const std::filesystem::path& home, const child_process::Command& command,
                 std::string_view input, const FailureWords& words, std::source_location where,
                 Take&& take) {
  become_subreaper_once();
  ProductRunRecord record = start_record(command, input);
  const HomeListing before = survey_home(home).listing;
  // Every running product is known to the interruption registry, so SIGINT or SIGTERM kills it.
  interruption::ProcessGroupRecord group;
  child_process::Options options;
  options.observer = &group;
  options.own_session = true;
  const std::uint64_t run_start = child_process::ticks_since_boot();
  const auto started_at = std::chrono::steady_clock::now();
  const std::string& subcommand = command.args.front();
  std::optional<std::invoke_result_t<Take&, const child_process::Result&>> taken;
  std::string failure;
  try {
    child_process::Result result =
        child_process::run(command, input, product_time_limit(), options);
    taken.emplace(take(std::as_const(result)));
    record_ending(record, std::move(result));
  } catch (const child_process::Error& error) {
    record.wall_time = std::chrono::steady_clock::now() - started_at;
    record_ending(record, error);
    switch (error.stage()) {
      case child_process::Error::Stage::spawn:
        failure = words.not_started + error.what();
        break;
      case child_process::Error::Stage::wait:
        failure = words.not_finished + error.what();
        break;
      case child_process::Error::Stage::write:
        failure = error.what();
        break;
    }
  }
  if (group.pid() > 0) {
    record.left_running = collect_left_running(group.pid(), run_start, subcommand);
  }
  if (record.ending.kind != RunEnding::Kind::not_started) {
    record.home_changes = compare_listings(before, survey_home(home).listing);
  }
  record_product_run(std::move(record));
  if (!taken) harness::fail(std::move(failure), where);
  return std::move(*taken);
}

CapturedRun run_hook(const std::filesystem::path& home, std::string_view session_id,
                     const std::string& subcommand, const std::string& input,
                     std::source_location where) {
  child_process::Command command = product_command(home);
  command.args = {subcommand};
  command.env_overrides.emplace_back("VEK_SESSION_ID", std::string(session_id));
  const FailureWords words{"failed to spawn " + subcommand + ": ",
                           "failed to wait on " + subcommand + ": "};
  return run_product(home, command, input, words, where, [](const child_process::Result& output) {
    return CapturedRun{utf8::decode_lossy(output.stdout_bytes),
                       utf8::decode_lossy(output.stderr_bytes), output.exit_code,
                       output.stdout_dropped, output.stderr_dropped};
  });
}

}  // namespace

std::chrono::milliseconds product_time_limit() {
  return std::chrono::milliseconds(time_limit_ms.load());
}

void set_product_time_limit(std::chrono::milliseconds limit) {
  time_limit_ms.store(limit.count());
}

std::string hook_check_input(std::string_view session_id) {
  return R"({"session_id":)" + json_string(session_id) + "}";
}

std::string hook_idle_input(std::string_view session_id) {
  return R"({"session_id":)" + json_string(session_id) + R"(,"hook_event_name":"Stop"})";
}

child_process::Command product_command(const std::filesystem::path& home) {
  return {product_executable_path(),
          {},
          {{"HOME", home.string()},
           {"USERPROFILE", home.string()},
           {"KIV_HOME", (home / ".kiv").string()}},
          {}};
}

std::string quoted_output(std::string text, std::size_t dropped) {
  if (dropped > 0) text += " [" + std::to_string(dropped) + " bytes not kept]";
  return text;
}

std::string quoted_stdout(const CapturedRun& run) {
  return quoted_output(run.stdout, run.stdout_dropped);
}

CapturedRun run_hook_check(const std::filesystem::path& home, std::string_view session_id,
                           std::source_location where) {
  return run_hook(home, session_id, "hook-check", hook_check_input(session_id), where);
}

CapturedRun run_hook_idle(const std::filesystem::path& home, std::string_view session_id,
                          std::source_location where) {
  return run_hook(home, session_id, "hook-idle", hook_idle_input(session_id), where);
}

DeliverOutcome run_deliver(const std::filesystem::path& home, std::string_view recipient,
                           std::string_view sender, std::string_view message,
                           std::source_location where) {
  child_process::Command command = product_command(home);
  command.args = {"deliver", std::string(recipient), std::string(sender)};
  const FailureWords words{"deliver failed: ", "deliver failed: "};
  DeliverOutcome outcome =
      run_product(home, command, message, words, where, [](const child_process::Result& output) {
        return DeliverOutcome{output.stdout_bytes, output.stderr_bytes, output.exit_code,
                              output.stdout_dropped, output.stderr_dropped};
      });
  harness::check_eq(
      outcome.exit_code, 0,
      [&] {
        return "deliver should exit 0, stderr: " +
               quoted_output(utf8::decode_lossy(outcome.stderr_bytes), outcome.stderr_dropped);
      },
      where);
  return outcome;
}

}  // namespace hook_chain
