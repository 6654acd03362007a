// vekery/.session-cache: a JSON object from session id to agent name for the most recent
// sessions, oldest first (the session index holds every one). Read without opening SQLite, it
// saves a hook the index's cost; every entry is checked against the agent's record before use.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

// The agent the cache names for `session_id`, unchecked; nothing for a missing or corrupt cache.
// Throws with a one-line reason when the cache is not a regular file or is too large.
std::optional<std::string> cached_agent(const std::filesystem::path& vekery,
                                        std::string_view session_id);

// Tells whether the agent still owns the session; entries that fail it are dropped on write.
using SessionCheck = std::function<bool(const std::string& session_id, const std::string& agent)>;

// Records session_id -> agent, keeping the most recent other valid entries. Concurrent writers
// serialise on a lock file, and the new cache replaces the old by rename, so a reader never sees
// half a file.
void record_session(const std::filesystem::path& vekery, const std::string& session_id,
                    const std::string& agent, const SessionCheck& still_valid);

}  // namespace vek
