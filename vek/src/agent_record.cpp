#include "vek/agent_record.hpp"

#include <nlohmann/json.hpp>

#include "vek/untrusted_file.hpp"

namespace vek {

namespace {

// Records are a few hundred bytes; the bound only keeps a hostile one from costing much.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

}  // namespace

bool is_registered(const Perch& perch) {
  try {
    const std::optional<UniqueFd> dir = open_directory_at(AT_FDCWD, perch.dir(), perch.dir());
    return dir && is_regular_file_at(dir->get(), "info.json");
  } catch (const std::runtime_error&) {
    return false;  // a perch that is a link or a file registers nobody
  }
}

std::optional<std::string> registered_session(const Perch& perch) {
  const std::optional<UniqueFd> dir = open_directory_at(AT_FDCWD, perch.dir(), perch.dir());
  if (!dir) return std::nullopt;
  const std::optional<UntrustedFile> file =
      read_untrusted_file(dir->get(), "info.json", kMaxRecordBytes, perch.record());
  if (!file) return std::nullopt;
  const auto record = nlohmann::json::parse(file->bytes, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return std::nullopt;
  const auto session = record.find("session_id");
  if (session == record.end() || !session->is_string()) return std::nullopt;
  return session->get<std::string>();
}

}  // namespace vek
