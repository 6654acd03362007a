// Finds the agent that owns a session: the session cache first, checked against the agent's
// record, else a scan of the perches (which then refreshes the cache).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

// `warn` hears about problems that do not stop the lookup (a cache that cannot be written).
std::optional<std::string> find_session_agent(const std::filesystem::path& vekery,
                                              const std::string& session_id,
                                              const std::function<void(std::string_view)>& warn);

}  // namespace vek
