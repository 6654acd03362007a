// The registered agent's perch: inbox, agent record and ready marker.
#include <unistd.h>

#include <system_error>

#include "support/files.hpp"
#include "support/fixture_error.hpp"
#include "support/interruption/interruption.hpp"
#include "support/json_string.hpp"
#include "support/perch.hpp"

namespace support {

namespace {

std::string agent_record_text(std::string_view agent_name, std::string_view session_id) {
  // The suite's own id: alive for as long as any test runs.
  const auto pid = static_cast<std::uint32_t>(::getpid());
  return R"({"vek_id":)" + json_string(agent_name) +
         R"(,"started":"12:00:00 PDT","mode":"listen","pid":)" + std::to_string(pid) +
         R"(,"session_id":)" + json_string(session_id) + R"(,"state":"listener"})";
}

}  // namespace

std::filesystem::path register_agent(const std::filesystem::path& home, std::string_view agent_name,
                                     std::string_view session_id, std::source_location where) {
  const std::filesystem::path perch = home / ".kiv" / "vekery" / agent_name;
  const std::filesystem::path inbox = perch / "inbox";
  {
    const interruption::Step step;  // a step boundary, as every write into a home
    std::error_code error;
    std::filesystem::create_directories(inbox, error);
    if (error) support::fail(inbox.string() + ": " + error.message(), where);
  }
  write_file(perch / "info.json", agent_record_text(agent_name, session_id), where);
  write_file(perch / "ready", "", where);
  return perch;
}

}  // namespace support
