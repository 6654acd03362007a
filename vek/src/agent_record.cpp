#include "agent_record.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "posix_io.hpp"

namespace vek {

bool is_registered(const Perch& perch) {
  struct stat info {};
  return ::stat(perch.record().c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> registered_session(const Perch& perch) {
  const std::optional<std::string> text = read_file_if_exists(perch.record());
  if (!text) return std::nullopt;
  const auto record = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return std::nullopt;
  const auto session = record.find("session_id");
  if (session == record.end() || !session->is_string()) return std::nullopt;
  return session->get<std::string>();
}

}  // namespace vek
