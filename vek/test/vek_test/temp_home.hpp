// A throw-away home directory with vek's data directory, and the vek command pointed at it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.hpp"
#include "common/testing/scratch_directory.hpp"

namespace vek_test {

using common::child_process::Child;
using common::child_process::Result;

// The bound on every vek run of the tests: a hung vek fails its test instead of hanging it.
inline constexpr std::chrono::seconds kVekTimeLimit{30};

// Runs `command` to its end with `input` on standard input, within kVekTimeLimit.
Result run(const common::child_process::Command& command, std::string_view input);

class TempHome {
 public:
  TempHome() = default;

  const std::filesystem::path& path() const noexcept { return scratch_.path(); }
  std::filesystem::path kiv() const { return path() / ".kiv"; }
  std::filesystem::path vekery() const { return kiv() / "vekery"; }
  std::filesystem::path session_cache() const { return vekery() / ".session-cache"; }
  std::filesystem::path session_index() const { return vekery() / ".session-index.db"; }

  // Lays out vekery/NAME with an empty inbox, info.json naming the session, and ready.
  std::filesystem::path register_agent(std::string_view name, std::string_view session_id) const;

  // vek with HOME and KIV_HOME pointed here; VEK_SESSION_ID set to `session_id` or removed.
  common::child_process::Command vek(std::vector<std::string> args,
                                     std::optional<std::string> session_id = std::nullopt) const;

 private:
  // Removed with all below it when the home goes.
  common::testing::ScratchDirectory scratch_{"vek-test"};
};

// File helpers that fail the calling test by throwing the system's error.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
std::vector<std::string> entry_names(const std::filesystem::path& directory);

// "{"session_id":...}" plus, when given, "hook_event_name".
std::string hook_input(std::string_view session_id, std::string_view event_name = {});

}  // namespace vek_test
