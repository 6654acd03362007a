#include "spool.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "posix_io.hpp"

namespace vek {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Byte for byte the table other tools create, so both sides agree on one schema.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Delivered rows stay in the table; the partial index keeps a drain from scanning them.
constexpr std::string_view kCreatePendingIndex =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages (id) WHERE delivered = 0";

// Both take the current time as ?1. ttl_seconds 0 never expires; otherwise a message lives
// until created_at + ttl_seconds.
constexpr std::string_view kTakePending =
    "UPDATE messages SET delivered = 1"
    " WHERE delivered = 0 AND (ttl_seconds = 0 OR created_at + ttl_seconds >= ?1)"
    " RETURNING id, from_id, body, created_at";

constexpr std::string_view kHasPending =
    "SELECT EXISTS (SELECT 1 FROM messages"
    " WHERE delivered = 0 AND (ttl_seconds = 0 OR created_at + ttl_seconds >= ?1))";

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;

sqlite::Connection open_connection(const std::filesystem::path& path, int flags) {
  sqlite::Connection db(path, flags);
  db.set_busy_timeout(kBusyTimeoutMs);
  // Checkpointing on close would cost every hook two syncs, and the next writer a third for a
  // fresh log; deliver folds the log in instead (see open_or_create).
  sqlite::check(db.handle(),
                sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr));
  return db;
}

}  // namespace

Spool Spool::open_or_create(const std::filesystem::path& path) {
  Spool spool(open_connection(path, kOpenFlags | SQLITE_OPEN_CREATE));
  // Write-ahead logging lets hook-check read while senders append; the mode sticks to the file.
  auto mode = spool.db_.prepare("PRAGMA journal_mode = WAL");
  while (mode.step()) {
  }
  // Every process that opens the store first reads the whole log to index it, so the log must
  // stay short. Senders fold it into the database and truncate it before they append: they pay
  // the syncs, and hook-check only ever appends a few pages to a log that is already started.
  // Whether the fold completed (readers may hold it back) only changes how long the log grows.
  auto fold = spool.db_.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  while (fold.step()) {
  }
  return spool;
}

std::optional<Spool> Spool::open_existing(const std::filesystem::path& path) {
  if (!is_present(path)) return std::nullopt;
  Spool spool(open_connection(path, kOpenFlags));
  // A lost flag only means a message shown twice after a power cut, never one lost; skipping
  // the sync on commit keeps the hook fast.
  spool.db_.execute("PRAGMA synchronous = NORMAL");
  return spool;
}

void Spool::ensure_schema() {
  db_.execute(kCreateTable);
  db_.execute(kCreatePendingIndex);
}

void Spool::append(const Message& message) {
  sqlite::Transaction transaction(db_, "BEGIN IMMEDIATE");
  ensure_schema();
  auto insert = db_.prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)");
  insert.bind_text(1, message.sender);
  insert.bind_text(2, message.body);
  insert.bind_int64(3, message.sent_at);
  insert.step();
  transaction.commit();
}

std::vector<Message> Spool::take_pending(std::int64_t now) {
  auto take = db_.prepare(kTakePending);
  take.bind_int64(1, now);
  std::vector<std::pair<std::int64_t, Message>> rows;
  while (take.step()) {
    rows.emplace_back(take.column_int64(0),
                      Message{take.column_text(1), take.column_text(2), take.column_int64(3)});
  }
  // RETURNING promises no order; the spool's order is the order of arrival.
  std::sort(rows.begin(), rows.end(),
            [](const auto& left, const auto& right) { return left.first < right.first; });
  std::vector<Message> messages;
  messages.reserve(rows.size());
  for (auto& row : rows)
    messages.push_back(std::move(row.second));
  return messages;
}

bool Spool::has_pending(std::int64_t now) {
  // A store whose first message is still being written has no table yet, and nothing pending.
  auto table =
      db_.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'messages'");
  if (!table.step()) return false;
  auto query = db_.prepare(kHasPending);
  query.bind_int64(1, now);
  return query.step() && query.column_int64(0) != 0;
}

}  // namespace vek
