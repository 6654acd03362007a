// The product command runner: hook runs and the deliver run.
#include "support/product.hpp"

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
#include "support/evidence/test_transcript.hpp"
#include "support/fixture_error.hpp"
#include "support/json_string.hpp"
#include "support/launch.hpp"
#include "support/product_path.hpp"

namespace support {

namespace {

std::atomic<std::chrono::milliseconds::rep> time_limit_ms{30'000};

// How a run that could not be started or followed to its end fails the test: the words before
// the launch's description. A run whose input could not be written fails with the description
// alone.
struct FailureWords {
  std::string not_started;
  std::string not_finished;
};

// The one way a test runs the product (launch.hpp: the policy, bounded in time, what it left
// running killed and named), recorded in the test's transcript however it ends, before any
// failure reaches the test. A run that cannot be started or finished fails the test. `take`
// makes the caller's result from the run's whole output.
template <typename Take>
auto run_product(const std::filesystem::path& home, common::child_process::Command command,
                 std::string_view input, const FailureWords& words, std::source_location where,
                 Take&& take) {
  Launch launch;
  launch.command = std::move(command);
  launch.input = std::string(input);
  launch.home = home;
  launch.bound = product_time_limit();
  Launched launched = launch_product(launch);
  std::optional<std::invoke_result_t<Take&, Launched&>> taken;
  std::string failure;
  if (!launched.failed) {
    taken.emplace(take(launched));
  } else {
    switch (*launched.failed) {
      case common::child_process::Error::Stage::spawn:
        failure = words.not_started + launched.failure;
        break;
      case common::child_process::Error::Stage::wait:
        failure = words.not_finished + launched.failure;
        break;
      case common::child_process::Error::Stage::write:
        failure = launched.failure;
        break;
    }
  }
  record_product_run(std::move(launched.record));
  if (!taken) support::fail(std::move(failure), where);
  return std::move(*taken);
}

CapturedRun run_hook(const std::filesystem::path& home, std::string_view session_id,
                     const std::string& subcommand, const std::string& input,
                     std::source_location where) {
  common::child_process::Command command = product_command(home);
  command.args = {subcommand};
  command.env_overrides.emplace_back("VEK_SESSION_ID", std::string(session_id));
  const FailureWords words{"failed to spawn " + subcommand + ": ",
                           "failed to wait on " + subcommand + ": "};
  return run_product(home, std::move(command), input, words, where, [](Launched& output) {
    return CapturedRun{common::utf8::decode_lossy(output.stdout_bytes),
                       common::utf8::decode_lossy(output.stderr_bytes), output.exit_code,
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

common::child_process::Command product_command(const std::filesystem::path& home) {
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
  common::child_process::Command command = product_command(home);
  command.args = {"deliver", std::string(recipient), std::string(sender)};
  const FailureWords words{"deliver failed: ", "deliver failed: "};
  DeliverOutcome outcome =
      run_product(home, std::move(command), message, words, where, [](Launched& output) {
        return DeliverOutcome{std::move(output.stdout_bytes), std::move(output.stderr_bytes),
                              output.exit_code, output.stdout_dropped, output.stderr_dropped};
      });
  harness::check_eq(
      outcome.exit_code, 0,
      [&] {
        return "deliver should exit 0, stderr: " +
               quoted_output(common::utf8::decode_lossy(outcome.stderr_bytes),
                             outcome.stderr_dropped);
      },
      where);
  return outcome;
}

}  // namespace support
