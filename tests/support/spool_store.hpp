// The spool store `spool.db` in a perch. Every step fails the calling test with SQLite's own
// description instead of returning an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>

#include "common/sqlite.hpp"

namespace support {

std::filesystem::path spool_path(const std::filesystem::path& perch);

inline constexpr std::chrono::seconds spool_time_limit{10};

// Every open reaches the spool's directory beneath `home` (absolute `path` inside it, or relative
// to it) without following a link out of the home, and hands SQLite that directory as the kernel
// names it, so a link above the spool can neither point the suite at a foreign database nor make
// it create one outside the home. The file and SQLite's companions (-wal, -shm, -journal) must be
// absent or regular files: SQLite opens them blocking, so a FIFO or device there fails the test
// before SQLite sees it. A path past SQLite's limit fails with its length. Every statement of the
// connection must end within spool_time_limit, and no value or statement may pass the lengths of
// sqlite_files.hpp. All of that is the one opener of support/reading/spool_file.hpp, which the
// failing test's snapshot of the spool opens through too. The counts read `messages` only when it
// is an ordinary table whose `delivered` is not generated (a product's view, virtual table or
// generated column fails the test, saying so), and they scan its rows, never an index, which a
// product could have relabelled.
class SpoolStore {
 public:
  // Opens for laying out, creating the file when missing, with the suite's flags and a 5000 ms
  // busy timeout.
  static SpoolStore open(const std::filesystem::path& home, const std::filesystem::path& path,
                         std::source_location where = std::source_location::current());
  // Opens read-only what the product left, for the counts; a missing file is not created.
  static SpoolStore open_to_read(const std::filesystem::path& home,
                                 const std::filesystem::path& path,
                                 std::source_location where = std::source_location::current());
  void create_table(std::source_location where = std::source_location::current());
  // Inserts "friend", "Hello from integration test", created_at 0, ttl_seconds 0.
  void seed_pending_message(std::source_location where = std::source_location::current());
  std::int64_t count_delivered(std::source_location where = std::source_location::current());
  std::int64_t count_pending(std::source_location where = std::source_location::current());
  // Closes now, reporting a failure; the destructor closes silently.
  void close(std::source_location where = std::source_location::current());

 private:
  SpoolStore(common::sqlite::Connection connection, bool read_only)
      : connection_(std::move(connection)), read_only_(read_only) {}
  std::optional<common::sqlite::Connection> connection_;
  bool read_only_;
};

}  // namespace support
