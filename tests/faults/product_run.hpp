// One run of the real product, as the fault-injecting product sees it: where it worked, and what
// it printed and returned, which a fault may rewrite before it reaches the suite.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace faults {

struct ProductRun {
  std::string subcommand;              // "hook-check", "hook-idle", "deliver", ...
  std::vector<std::string> arguments;  // all of them, the subcommand first
  std::filesystem::path home;          // HOME
  std::filesystem::path vekery;        // KIV_HOME/vekery
  std::string session_id;              // VEK_SESSION_ID, empty when unset
  // Set: the real product reads this on its standard input instead of ours.
  std::optional<std::string> input;
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<int> exit_code;  // nothing: ended by `signal`
  int signal = 0;
  // Replaces this process with the real vek (exec), so its output goes out as the real vek's
  // does, with no hand-on of ours after it; returns only when the exec failed (errno set).
  std::function<void()> become_real_product;
  // Set before the real product runs: its standard output goes straight out, as it writes it,
  // instead of being kept for a fault to rewrite (no window between its reply and ours).
  bool output_passes_through = false;

  // Every agent's perch under the vekery directory.
  std::vector<std::filesystem::path> perches() const;
};

}  // namespace faults
