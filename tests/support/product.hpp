// The product command runner: starts vek in a sandbox home and captures what it does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hook_chain {

// A process description: executable, arguments, and variables set on top of the suite's
// environment for this child alone.
struct ProductCommand {
  std::filesystem::path executable;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env_overrides;
};

// The product with HOME, USERPROFILE and KIV_HOME pointed into `home`.
ProductCommand product_command(const std::filesystem::path& home);

// One finished hook run. Output decoded as UTF-8 with U+FFFD replacing ill-formed sequences.
struct CapturedRun {
  std::string stdout;
  std::string stderr;
  std::int32_t exit_code = -1;  // -1 when the product ended without an exit code (a signal)
};

CapturedRun run_hook_check(const std::filesystem::path& home, std::string_view session_id,
                           std::source_location where = std::source_location::current());
CapturedRun run_hook_idle(const std::filesystem::path& home, std::string_view session_id,
                          std::source_location where = std::source_location::current());

// The raw result of a deliver run.
struct DeliverOutcome {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::int32_t exit_code = -1;
};

// `vek deliver RECIPIENT SENDER` with `message` on standard input; fails the test unless the
// product exits 0 ("deliver should exit 0, stderr: ...").
DeliverOutcome run_deliver(const std::filesystem::path& home, std::string_view recipient,
                           std::string_view sender, std::string_view message,
                           std::source_location where = std::source_location::current());

}  // namespace hook_chain
