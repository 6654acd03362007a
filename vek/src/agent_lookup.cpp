#include "agent_lookup.hpp"

#include <exception>

#include "agent_name.hpp"
#include "agent_record.hpp"
#include "layout.hpp"
#include "session_cache.hpp"

namespace vek {

namespace {

bool owns_session(const std::filesystem::path& vekery, const std::string& session_id,
                  const std::string& agent) {
  // The cache is outside input too: a name that is not a plain component is never followed.
  if (!is_plain_agent_name(agent)) return false;
  return registered_session(Perch(vekery, agent)) == session_id;
}

// The lowest-named agent whose record names the session, so that the answer is stable.
std::optional<std::string> scan_perches(const std::filesystem::path& vekery,
                                        const std::string& session_id) {
  std::optional<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(vekery)) {
    const std::string name = entry.path().filename().string();
    if (!is_plain_agent_name(name) || !entry.is_directory()) continue;
    if (found && name >= *found) continue;
    if (owns_session(vekery, session_id, name)) found = name;
  }
  return found;
}

}  // namespace

std::optional<std::string> find_session_agent(const std::filesystem::path& vekery,
                                              const std::string& session_id,
                                              const std::function<void(std::string_view)>& warn) {
  if (const auto cached = cached_agent(vekery, session_id);
      cached && owns_session(vekery, session_id, *cached)) {
    return cached;
  }
  if (!std::filesystem::is_directory(vekery)) return std::nullopt;
  std::optional<std::string> agent = scan_perches(vekery, session_id);
  if (!agent) return std::nullopt;
  try {
    record_session(vekery, session_id, *agent,
                   [&vekery](const std::string& session, const std::string& name) {
                     return owns_session(vekery, session, name);
                   });
  } catch (const std::exception& error) {
    warn(std::string("cannot update the session cache: ") + error.what());
  }
  return agent;
}

}  // namespace vek
