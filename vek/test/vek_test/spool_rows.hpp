// Reads and lays out an agent's spool.db the way another tool would, outside vek.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vek_test {

struct SpoolRow {
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  std::int64_t ttl_seconds = 0;
  std::int64_t delivered = 0;
};

// Creates the messages table when missing (journal mode left at SQLite's default) and inserts.
void seed_spool(const std::filesystem::path& perch, const std::vector<SpoolRow>& rows);

std::vector<SpoolRow> spool_rows(const std::filesystem::path& perch);

std::int64_t count_rows(const std::filesystem::path& perch, bool delivered);

std::int64_t unix_now();

}  // namespace vek_test
