/*
 * Builds the on-disk state and the environment that a vek run needs, and runs it under a time
 * limit. A test usually registers an agent, builds a command with vek() and passes it to run();
 * the file and JSON helpers prepare input or inspect what was left behind.
 */
#include "vek_test/temp_home.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/file_io.hpp"
#include "common/system_error.hpp"

namespace vek_test {

std::filesystem::path TempHome::register_agent(std::string_view name,
                                               std::string_view session_id) const {
  const std::filesystem::path perch = vekery() / name;
  std::filesystem::create_directories(perch / "inbox");
  nlohmann::ordered_json record;
  record["vek_id"] = name;
  record["started"] = "12:00:00 PDT";
  record["mode"] = "listen";
  // The test's own process id, so the record names a process that is alive while the test runs.
  record["pid"] = static_cast<unsigned>(::getpid());
  record["session_id"] = session_id;
  record["state"] = "listener";
  write_file(perch / "info.json", record.dump());
  // Written last, so ready never exists before a complete info.json.
  write_file(perch / "ready", "");
  return perch;
}

common::child_process::Command TempHome::vek(std::vector<std::string> args,
                                             std::optional<std::string> session_id) const {
  common::child_process::Command command{VEK_EXECUTABLE_PATH, std::move(args), {}, {}};
  // These override inherited values, which would otherwise point vek at the home of whoever runs
  // the tests.
  command.env_overrides = {
      {"HOME", path().string()}, {"USERPROFILE", path().string()}, {"KIV_HOME", kiv().string()}};
  if (session_id) {
    command.env_overrides.emplace_back("VEK_SESSION_ID", std::move(*session_id));
  } else {
    // Without this, a VEK_SESSION_ID set around the test run would leak into the child.
    command.env_removed.push_back("VEK_SESSION_ID");
  }
  return command;
}

Result run(const common::child_process::Command& command, std::string_view input) {
  return common::child_process::run(command, input, kVekTimeLimit);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  common::write_whole_file(path, content);
}

std::string read_file(const std::filesystem::path& path) {
  return common::read_whole_file(path);
}

std::vector<std::string> entry_names(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator yields entries in no specified order; sorting lets tests compare against a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string hook_input(std::string_view session_id, std::string_view event_name) {
  nlohmann::ordered_json input;
  input["session_id"] = session_id;
  // An empty name leaves the key out altogether instead of sending an empty string.
  if (!event_name.empty()) input["hook_event_name"] = event_name;
  return input.dump();
}

}  // namespace vek_test
