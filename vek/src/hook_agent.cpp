/*
 * Finds the perch of the agent that owns a hook's session; a session nobody owns is reported and
 * yields nothing, so the hook can end without an error.
 */
#include "vek/hook_agent.hpp"

#include "vek/agent_lookup.hpp"
#include "vek/diagnostics.hpp"

namespace vek {

std::optional<Perch> session_perch(const HookInput& input) {
  const std::filesystem::path vekery = vekery_directory();
  const auto warn = [](std::string_view problem) { report(problem); };
  const std::optional<std::string> agent = find_session_agent(vekery, input.session_id, warn);
  if (!agent) {
    report("no registered agent owns session " + json_quoted(input.session_id));
    return std::nullopt;
  }
  return Perch(vekery, *agent);
}

}  // namespace vek
