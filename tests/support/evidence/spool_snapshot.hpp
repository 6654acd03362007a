// The rows a product left in a spool store, read for the report of a failing test: `messages` and
// every other table of the product's, read-only, bounded, without changing the file or the
// directory it lies in, and without ever throwing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// One row of `messages`, each value as an SQL literal made visible: 7, 'friend', NULL, X'00ff'.
// A text or blob longer than value_shown_characters is cut there, "..." after it.
struct SpoolRow {
  std::string id;
  std::string from_id;
  std::string created_at;
  std::string ttl_seconds;
  std::string delivered;
  std::string body_start;
};

// Another table of the spool (a product's own bookkeeping, say): its stored columns and its first
// rows, each value shown as in SpoolRow.
struct SpoolTable {
  std::string name;                            // as the schema has it
  std::vector<std::string> columns;            // the stored columns shown, in the table's order
  std::size_t columns_not_shown = 0;           // past spool_columns_shown, or generated
  std::vector<std::vector<std::string>> rows;  // a value per column shown
  std::int64_t row_count = 0;
  std::string problem;  // why it was not read; empty when it was
};

struct SpoolSnapshot {
  // Empty when the rows were read; else why not, in one line: "a FIFO, not opened",
  // "cannot read: file is not a database".
  std::string problem;
  // How the file was opened when that is not plain read-only, e.g. opened immutable.
  std::string note;
  std::vector<SpoolRow> rows;  // in id order, at most spool_rows_shown and spool_shown_bytes
  std::int64_t row_count = 0;  // all rows of the table
  // The other tables, by name, at most spool_tables_shown; the rows of all tables together are
  // bounded by spool_shown_bytes.
  std::vector<SpoolTable> tables;
  std::size_t table_count = 0;  // the other tables in all
};

inline constexpr std::size_t spool_rows_shown = 50;  // of each table
inline constexpr std::size_t spool_tables_shown = 20;
inline constexpr std::size_t spool_columns_shown = 16;
// Characters (bytes of a blob) shown of each value.
inline constexpr std::size_t value_shown_characters = 60;
// The rows' values together stop growing past this; the rows left out are counted instead.
inline constexpr std::size_t spool_shown_bytes = 16 * 1024;
// Every statement on a product's spool must end within this.
inline constexpr std::chrono::seconds spool_snapshot_time_limit{5};

// Reads `spool` (spool.db, absolute inside `home` or relative to it) without following a link out
// of `home` and without opening anything that is not a regular file: its directory is reached
// beneath `home`, and spool.db and any spool.db-wal, -shm and -journal beside it are checked
// without following links first (a FIFO would block SQLite's open). `messages` is read only when
// it is an ordinary table none of whose columns shown is generated; then every other ordinary
// table, its generated columns left out (a virtual table is named, not read, as its module's
// code would run). Rows are read without an index, no value or statement may pass the lengths of
// sqlite_files.hpp, and each statement must end within spool_snapshot_time_limit. The file is
// opened read-only; a spool in WAL mode without both its -wal and -shm is read as immutable instead
// (a read-only connection would create them), as is one that cannot be read plainly (a lock held
// past 1 s, a journal to roll back), with a note saying what that may leave out. It is opened as
// the spool store opens it (support/reading/spool_file.hpp): a path past SQLite's limit is named
// with its length, and a spool.db swapped between the check and SQLite's open is not read. Limit:
// a process the product left running could still swap a companion file in that moment.
SpoolSnapshot read_spool_snapshot(const std::filesystem::path& home,
                                  const std::filesystem::path& spool) noexcept;

// Report lines, each starting with `indent`, naming the spool as `name`:
//   <indent><name>: 53 rows in messages
//   <indent>    id 1, from_id 'friend', created_at 0, ttl_seconds 0, delivered 1, body 'Hello'
//   <indent>    ... and 3 more rows (50 rows are shown)
//   <indent><name>: 1 row in handouts
//   <indent>    message_id 7, holder_pid 4242, taken_at 1700000000
//   <indent><name>: table shown: cannot read: <SQLite's message>
//   <indent><name>: ... and 4 more tables
// or one line "<indent><name>: cannot read: <SQLite's message>".
std::string render_spool_snapshot(const SpoolSnapshot& snapshot, std::string_view name,
                                  std::string_view indent);

}  // namespace support
