// The registered agent's perch.
#pragma once

#include <filesystem>
#include <source_location>
#include <string_view>

namespace support {

// Lays out .kiv/vekery/AGENT with inbox/, info.json and ready; returns the perch's path. Fails
// the calling test with the system's description when a step cannot be carried out.
std::filesystem::path register_agent(const std::filesystem::path& home, std::string_view agent_name,
                                     std::string_view session_id,
                                     std::source_location where = std::source_location::current());

}  // namespace support
