// The rows a product left in a spool store, read for the report of a failing test: read-only,
// bounded, without changing the file or the directory it lies in, and without ever throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain {

// One row of `messages`, each value as an SQL literal made visible: 7, 'friend', NULL, X'00ff'.
struct SpoolRow {
  std::string id;
  std::string from_id;
  std::string created_at;
  std::string ttl_seconds;
  std::string delivered;
  std::string body_start;  // the first body_shown_characters characters, "..." after if longer
};

struct SpoolSnapshot {
  // Empty when the rows were read; else why not, in one line: "a FIFO, not opened",
  // "cannot read: file is not a database".
  std::string problem;
  // How the file was opened when that is not plain read-only, e.g. opened immutable.
  std::string note;
  std::vector<SpoolRow> rows;  // in id order, at most rows_shown
  std::int64_t row_count = 0;  // all rows of the table
};

inline constexpr std::size_t spool_rows_shown = 50;
inline constexpr std::size_t body_shown_characters = 60;

// Reads `spool` (a path to spool.db) without following a link and without opening anything that
// is not a regular file: spool.db and any spool.db-wal, -shm and -journal beside it are checked
// with lstat first (a FIFO would block SQLite's open). The file is opened read-only; a spool in
// WAL mode without both its -wal and -shm is read as immutable instead (a read-only connection
// would create them), as is one that cannot be read plainly (a lock held past 1 s, a journal
// to roll back), with a note saying what that may leave out. Limit: a process the product left
// running could swap an entry between the check and SQLite's open.
SpoolSnapshot read_spool_snapshot(const std::filesystem::path& spool) noexcept;

// Report lines, each starting with `indent`, naming the spool as `name`:
//   <indent><name>: 53 rows in messages
//   <indent>    id 1, from_id 'friend', created_at 0, ttl_seconds 0, delivered 1, body 'Hello'
//   <indent>    ... and 3 more rows (50 rows are shown)
// or one line "<indent><name>: cannot read: <SQLite's message>".
std::string render_spool_snapshot(const SpoolSnapshot& snapshot, std::string_view name,
                                  std::string_view indent);

}  // namespace hook_chain
