// The product command runner: hook runs and the deliver run.
#include "product.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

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

// One product run for the test's transcript: what was asked, how it ended, its output and what
// it changed in the home (the home listed just before and just after the run).
class RunRecording {
 public:
  RunRecording(const std::filesystem::path& home, const child_process::Command& command,
               std::string_view input)
      : home_(home), before_(survey_home(home).listing) {
    record_.executable = command.executable.string();
    record_.arguments = command.args;
    record_.environment.assign(command.env_overrides.begin(), command.env_overrides.end());
    record_.input = std::string(input);
    start_ = std::chrono::steady_clock::now();
  }

  // The run ended; its output moves into the record.
  void ended(child_process::Result result) {
    record_.wall_time = result.wall_time;
    if (result.signal != 0) {
      record_.ending.kind = RunEnding::Kind::signalled;
      record_.ending.signal = result.signal;
    } else {
      record_.ending.kind = RunEnding::Kind::exited;
      record_.ending.exit_status = result.exit_code;
    }
    record_.standard_output = {std::move(result.stdout_bytes), result.stdout_dropped, 0};
    record_.standard_error = {std::move(result.stderr_bytes), result.stderr_dropped, 0};
    compact_stream(record_.standard_output);
    compact_stream(record_.standard_error);
    commit(true);
  }

  // Processes the run left running, which the suite killed.
  void left_running(std::vector<OtherProcess> processes) {
    record_.left_running = std::move(processes);
  }

  // The run could not be started, fed or followed to its end.
  void failed(const child_process::Error& error) {
    record_.wall_time = std::chrono::steady_clock::now() - start_;
    const std::string_view description = error.what();
    const auto* timed_out = dynamic_cast<const child_process::TimedOut*>(&error);
    if (error.stage() == child_process::Error::Stage::spawn) {
      record_.ending.kind = RunEnding::Kind::not_started;
      record_.ending.start_error = description;
    } else if (timed_out != nullptr) {
      record_.ending.time_bound = timed_out->bound();
      record_.ending.kind = RunEnding::Kind::timed_out;
      if (timed_out->child_had_ended) {
        record_.ending.kind = RunEnding::Kind::output_held;
        record_.ending.exit_status = timed_out->exit_code;
        record_.ending.signal = timed_out->signal;
        for (const auto& holder : timed_out->pipe_holders)
          record_.ending.output_holders.push_back({holder.pid, holder.command_line});
      }
    } else {
      record_.ending.kind = RunEnding::Kind::broken_off;
      record_.ending.error = description;
    }
    commit(error.stage() != child_process::Error::Stage::spawn);
  }

 private:
  void commit(bool started) {
    if (started) record_.home_changes = compare_listings(before_, survey_home(home_).listing);
    record_product_run(std::move(record_));
  }

  const std::filesystem::path& home_;
  HomeListing before_;
  ProductRunRecord record_;
  std::chrono::steady_clock::time_point start_;
};

// Runs the product, recording the run for the transcript however it ends: a run that fails to
// start or to finish is recorded before the error reaches the caller.
child_process::Result run_product(const child_process::Command& command, std::string_view input,
                                  RunRecording& recording) {
  become_subreaper_once();
  // Every running product is known to the interruption registry, so SIGINT or SIGTERM kills it.
  interruption::ProcessGroupRecord record;
  child_process::Options options;
  options.observer = &record;
  options.own_session = true;
  const std::uint64_t run_start = child_process::ticks_since_boot();
  const std::string& subcommand = command.args.front();
  try {
    child_process::Result result =
        child_process::run(command, input, product_time_limit(), options);
    recording.left_running(collect_left_running(record.pid(), run_start, subcommand));
    return result;
  } catch (const child_process::Error& error) {
    if (record.pid() > 0) {
      recording.left_running(collect_left_running(record.pid(), run_start, subcommand));
    }
    recording.failed(error);
    throw;
  }
}

CapturedRun run_hook(const std::filesystem::path& home, std::string_view session_id,
                     const std::string& subcommand, const std::string& input,
                     std::source_location where) {
  child_process::Command command = product_command(home);
  command.args = {subcommand};
  command.env_overrides.emplace_back("VEK_SESSION_ID", std::string(session_id));
  RunRecording recording(home, command, input);
  child_process::Result output;
  try {
    output = run_product(command, input, recording);
  } catch (const child_process::Error& error) {
    switch (error.stage()) {
      case child_process::Error::Stage::spawn:
        harness::fail("failed to spawn " + subcommand + ": " + error.what(), where);
      case child_process::Error::Stage::wait:
        harness::fail("failed to wait on " + subcommand + ": " + error.what(), where);
      case child_process::Error::Stage::write:
        harness::fail(error.what(), where);
    }
    throw;
  }
  CapturedRun run{utf8::decode_lossy(output.stdout_bytes), utf8::decode_lossy(output.stderr_bytes),
                  output.exit_code, output.stdout_dropped, output.stderr_dropped};
  recording.ended(std::move(output));
  return run;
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
  RunRecording recording(home, command, message);
  child_process::Result output;
  try {
    output = run_product(command, message, recording);
  } catch (const child_process::Error& error) {
    if (error.stage() == child_process::Error::Stage::write) harness::fail(error.what(), where);
    harness::fail(std::string("deliver failed: ") + error.what(), where);
  }
  recording.ended(output);
  harness::check_eq(
      output.exit_code, 0,
      "deliver should exit 0, stderr: " +
          quoted_output(utf8::decode_lossy(output.stderr_bytes), output.stderr_dropped),
      where);
  return {std::move(output.stdout_bytes), std::move(output.stderr_bytes), output.exit_code,
          output.stdout_dropped, output.stderr_dropped};
}

}  // namespace hook_chain
