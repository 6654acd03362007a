// The product command runner: hook runs and the deliver run.
#include "product.hpp"

#include <atomic>

#include "harness/check.hpp"
#include "interruption.hpp"
#include "json_string.hpp"
#include "product_path.hpp"
#include "utf8_lossy.hpp"

namespace hook_chain {

namespace {

std::atomic<std::chrono::milliseconds::rep> time_limit_ms{30'000};

// Every running product is known to the interruption registry, so SIGINT or SIGTERM kills it:
// started and recorded under one hold, and forgotten before it is reaped.
class InterruptionRecord final : public child_process::SpawnObserver {
 public:
  void around_spawn(const std::function<pid_t()>& spawn) override {
    const interruption::Hold hold;
    interruption::record_process_group(spawn(), hold);
  }
  void before_reap(pid_t pid) noexcept override { interruption::forget_process_group(pid); }
};

child_process::Result run_product(const child_process::Command& command, std::string_view input) {
  InterruptionRecord record;
  child_process::Options options;
  options.observer = &record;
  return child_process::run(command, input, product_time_limit(), options);
}

CapturedRun run_hook(const std::filesystem::path& home, std::string_view session_id,
                     const std::string& subcommand, const std::string& input,
                     std::source_location where) {
  child_process::Command command = product_command(home);
  command.args = {subcommand};
  command.env_overrides.emplace_back("VEK_SESSION_ID", std::string(session_id));
  child_process::Result output;
  try {
    output = run_product(command, input);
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
  return {decode_utf8_lossy(output.stdout_bytes), decode_utf8_lossy(output.stderr_bytes),
          output.exit_code, output.stdout_dropped, output.stderr_dropped};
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
  child_process::Result output;
  try {
    output = run_product(command, message);
  } catch (const child_process::Error& error) {
    if (error.stage() == child_process::Error::Stage::write) harness::fail(error.what(), where);
    harness::fail(std::string("deliver failed: ") + error.what(), where);
  }
  harness::check_eq(output.exit_code, 0,
                    "deliver should exit 0, stderr: " + decode_utf8_lossy(output.stderr_bytes),
                    where);
  return {std::move(output.stdout_bytes), std::move(output.stderr_bytes), output.exit_code,
          output.stdout_dropped, output.stderr_dropped};
}

}  // namespace hook_chain
