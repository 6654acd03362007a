// The product command runner: hook runs and the deliver run.
#include "product.hpp"

#include <atomic>

#include "child_process.hpp"
#include "harness/check.hpp"
#include "json_string.hpp"
#include "product_path.hpp"
#include "utf8_lossy.hpp"

namespace hook_chain {

namespace {

std::atomic<std::chrono::milliseconds::rep> time_limit_ms{30'000};

ChildCommand to_child_command(ProductCommand command) {
  return {std::move(command.executable), std::move(command.args), std::move(command.env_overrides)};
}

CapturedRun run_hook(const std::filesystem::path& home, std::string_view session_id,
                     const std::string& subcommand, const std::string& input,
                     std::source_location where) {
  ProductCommand command = product_command(home);
  command.args = {subcommand};
  command.env_overrides.emplace_back("VEK_SESSION_ID", std::string(session_id));
  ChildOutput output;
  try {
    output = run_child(to_child_command(std::move(command)), input, product_time_limit());
  } catch (const ChildError& error) {
    switch (error.stage()) {
      case ChildError::Stage::spawn:
        harness::fail("failed to spawn " + subcommand + ": " + error.what(), where);
      case ChildError::Stage::wait:
        harness::fail("failed to wait on " + subcommand + ": " + error.what(), where);
      case ChildError::Stage::write:
        harness::fail(error.what(), where);
    }
    throw;
  }
  return {decode_utf8_lossy(output.stdout_bytes), decode_utf8_lossy(output.stderr_bytes),
          output.exit_code};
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

ProductCommand product_command(const std::filesystem::path& home) {
  return {product_executable_path(),
          {},
          {{"HOME", home.string()},
           {"USERPROFILE", home.string()},
           {"KIV_HOME", (home / ".kiv").string()}}};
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
  ProductCommand command = product_command(home);
  command.args = {"deliver", std::string(recipient), std::string(sender)};
  ChildOutput output;
  try {
    output = run_child(to_child_command(std::move(command)), message, product_time_limit());
  } catch (const ChildError& error) {
    if (error.stage() == ChildError::Stage::write) harness::fail(error.what(), where);
    harness::fail(std::string("deliver failed: ") + error.what(), where);
  }
  harness::check_eq(output.exit_code, 0,
                    "deliver should exit 0, stderr: " + decode_utf8_lossy(output.stderr_bytes),
                    where);
  return {std::move(output.stdout_bytes), std::move(output.stderr_bytes), output.exit_code};
}

}  // namespace hook_chain
