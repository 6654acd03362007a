// The spool store `spool.db` in a perch. Every step fails the calling test with SQLite's own
// description instead of returning an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>

#include "common/sqlite.hpp"

namespace hook_chain {

std::filesystem::path spool_path(const std::filesystem::path& perch);

class SpoolStore {
 public:
  // Opens (creating when missing) with the suite's flags and a 5000 ms busy timeout. The file and
  // SQLite's companions (-wal, -shm, -journal) must be absent or regular files: SQLite opens them
  // blocking, so a FIFO or device there fails the test before SQLite sees it. A path past SQLite's
  // limit fails with its length.
  static SpoolStore open(const std::filesystem::path& path,
                         std::source_location where = std::source_location::current());
  void create_table(std::source_location where = std::source_location::current());
  // Inserts "friend", "Hello from integration test", created_at 0, ttl_seconds 0.
  void seed_pending_message(std::source_location where = std::source_location::current());
  std::int64_t count_delivered(std::source_location where = std::source_location::current());
  std::int64_t count_pending(std::source_location where = std::source_location::current());
  // Closes now, reporting a failure; the destructor closes silently.
  void close(std::source_location where = std::source_location::current());

 private:
  explicit SpoolStore(sqlite::Connection connection) : connection_(std::move(connection)) {}
  std::optional<sqlite::Connection> connection_;
};

}  // namespace hook_chain
