// Finds the agent that owns a session: the session cache first, then the session index, each
// checked against the agent's record, else a scan of the perches that reads at most
// kScanBound entries of the vekery and goes on where the last scan stopped; whatever records it
// reads go into the index, so that a vekery of any size is read once, not once per session.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

constexpr int kScanBound = 4096;

// `warn` hears about problems that do not stop the lookup (a cache that cannot be written), and
// that a scan which found nothing has not looked at every perch yet.
std::optional<std::string> find_session_agent(const std::filesystem::path& vekery,
                                              const std::string& session_id,
                                              const std::function<void(std::string_view)>& warn);

}  // namespace vek
