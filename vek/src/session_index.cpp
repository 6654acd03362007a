/*
 * Keeps a small SQLite database that maps session ids to agents and remembers how far a scan has
 * read. A lookup goes through agent_of; record stores what a scan found together with the position
 * for the next one. Damage met while opening is cured there by starting an empty file, and damage
 * met later goes through remove_if_damaged.
 */
#include "vek/session_index.hpp"

#include <sqlite3.h>

#include <string_view>

#include "vek/database_file.hpp"
#include "vek/posix_io.hpp"

namespace vek {

namespace {

// The CHECK pins the key of scan to 0, so the table holds at most one row.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS sessions ("
    " session_id TEXT PRIMARY KEY, agent TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS scan ("
    " only INTEGER PRIMARY KEY CHECK (only = 0), position INTEGER NOT NULL)";

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                           SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;

constexpr int kPatienceMs = 500;

// Extended codes carry the primary code in their low byte: SQLITE_CORRUPT_INDEX is 779, and 779 &
// 0xff gives 11, SQLITE_CORRUPT.
bool damaged(const common::sqlite::Error& error) {
  const int primary = error.code() & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::filesystem::path index_file(const std::filesystem::path& vekery) {
  return vekery / ".session-index.db";
}

// The journal goes first: left beside a new database of the same name, it could be rolled back
// into it.
void remove_index(const std::filesystem::path& path) {
  remove_if_present(path.string() + "-journal");
  remove_if_present(path);
}

common::sqlite::Connection open_with_schema(const std::filesystem::path& path) {
  usable_database_file(path);
  common::sqlite::Connection db = open_database(path, kOpenFlags);
  // A cache is not worth a long wait: behind a holder that is stopped, the scan answers.
  db.set_busy_timeout(kPatienceMs);
  // A cache: what a power cut takes from it the next scan reads again, and a file it leaves
  // damaged is replaced, so no commit waits for the disk.
  db.execute("PRAGMA synchronous = OFF");
  auto present =
      db.prepare("SELECT count(*) FROM sqlite_schema WHERE name IN ('sessions', 'scan')");
  present.step();
  // The write lock is taken only when a table is missing. Another process may create them between
  // the look and the lock, which IF NOT EXISTS tolerates.
  if (present.column_int64(0) != 2) {
    present.reset();
    common::sqlite::Transaction transaction(db, "BEGIN IMMEDIATE");
    db.execute(kSchema);
    transaction.commit();
  }
  return db;
}

}  // namespace

// Retries once, and only after damage; a busy database or a second failure reaches the caller.
SessionIndex SessionIndex::open(const std::filesystem::path& vekery) {
  const std::filesystem::path path = index_file(vekery);
  try {
    return SessionIndex(open_with_schema(path));
  } catch (const common::sqlite::Error& error) {
    if (!damaged(error)) throw;
  }
  remove_index(path);
  return SessionIndex(open_with_schema(path));
}

void SessionIndex::remove_if_damaged(const std::filesystem::path& vekery,
                                     const std::exception& error) {
  const auto* failure = dynamic_cast<const common::sqlite::Error*>(&error);
  if (failure != nullptr && damaged(*failure)) remove_index(index_file(vekery));
}

std::optional<std::string> SessionIndex::agent_of(const std::string& session_id) {
  auto query = db_.prepare("SELECT agent FROM sessions WHERE session_id = ?1");
  query.bind_text(1, session_id);
  if (!query.step()) return std::nullopt;
  return query.column_text(0);
}

void SessionIndex::forget(const std::string& session_id) {
  auto remove = db_.prepare("DELETE FROM sessions WHERE session_id = ?1");
  remove.bind_text(1, session_id);
  remove.step();
}

// Without a row the position is 0, as in a freshly rebuilt index.
std::int64_t SessionIndex::scan_position() {
  auto query = db_.prepare("SELECT position FROM scan");
  return query.step() ? query.column_int64(0) : 0;
}

// Pairs and position commit together; a position stored without its sessions would make the next
// scan pass them by. For a repeated session id the last pair wins.
void SessionIndex::record(const std::vector<std::pair<std::string, std::string>>& sessions,
                          std::int64_t next_position) {
  common::sqlite::Transaction transaction(db_, "BEGIN IMMEDIATE");
  auto insert = db_.prepare("INSERT OR REPLACE INTO sessions (session_id, agent) VALUES (?1, ?2)");
  for (const auto& [session_id, agent] : sessions) {
    insert.bind_text(1, session_id);
    insert.bind_text(2, agent);
    insert.step();
    insert.reset();
  }
  auto position = db_.prepare("INSERT OR REPLACE INTO scan (only, position) VALUES (0, ?1)");
  position.bind_int64(1, next_position);
  position.step();
  transaction.commit();
}

}  // namespace vek
