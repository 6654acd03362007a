#include "spool.hpp"

#include <sqlite3.h>

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "handout_lease.hpp"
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

// vek's own bookkeeping beside a messages table it may not have created: which pending message
// is reserved for which hook-check since when (a row lives from hand-out to confirmation), and
// when each delivered message was shown, which is what its retention counts from.
constexpr std::string_view kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS handouts ("
    " message_id INTEGER PRIMARY KEY,"
    " holder_pid INTEGER NOT NULL,"
    " holder_start INTEGER NOT NULL,"
    " taken_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS shown ("
    " shown_at INTEGER NOT NULL,"
    " message_id INTEGER NOT NULL,"
    " PRIMARY KEY (shown_at, message_id)) WITHOUT ROWID";

// One look instead of a statement for each of the creations above.
constexpr std::string_view kSchemaComplete =
    "SELECT count(*) FROM sqlite_schema"
    " WHERE name IN ('messages', 'messages_pending', 'handouts', 'shown')";
constexpr std::int64_t kSchemaObjects = 4;

// The oldest free messages: pending, unexpired (ttl_seconds 0 never expires; otherwise a message
// lives until created_at + ttl_seconds, ?1 being the current time) and not handed out. Read in
// id order through the index of pending messages, so the delivered history costs nothing, and
// only as far as a hand-out goes: ?2 is its count.
constexpr std::string_view kFree =
    "SELECT id, from_id, body, created_at FROM messages"
    " WHERE delivered = 0 AND (ttl_seconds = 0 OR created_at + ttl_seconds >= ?1)"
    " AND id NOT IN (SELECT message_id FROM handouts) ORDER BY id LIMIT ?2";

constexpr std::string_view kReserve =
    "INSERT INTO handouts (message_id, holder_pid, holder_start, taken_at) VALUES (?1, ?2, ?3, ?4)";

constexpr std::string_view kHasPending =
    "SELECT EXISTS (SELECT 1 FROM messages"
    " WHERE delivered = 0 AND (ttl_seconds = 0 OR created_at + ttl_seconds >= ?1))";

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;

// SQLite would follow a link and block reading a FIFO; only a regular file (or none yet) is
// handed to it. False when there is no file.
bool usable_store_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    posix::throw_errno([&] { return "cannot open " + path.string(); });
  }
  if (!S_ISREG(info.st_mode)) throw std::runtime_error(path.string() + " is not a regular file");
  return true;
}

sqlite::Connection open_connection(const std::filesystem::path& path, int flags) {
  sqlite::Connection db(path, flags);
  db.set_busy_timeout(kBusyTimeoutMs);
  // Checkpointing on close would cost every hook two syncs, and the next writer a third for a
  // fresh log; deliver folds the log in instead (see fold_log).
  sqlite::check(db.handle(),
                sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr));
  return db;
}

}  // namespace

Spool Spool::open_or_create(const std::filesystem::path& path) {
  usable_store_file(path);
  Spool spool(open_connection(path, kOpenFlags | SQLITE_OPEN_CREATE));
  // Write-ahead logging lets hook-check read while senders append; the mode sticks to the file.
  // A store another tool laid has a rollback journal, and while a hook holds its write lock the
  // switch fails at once (SQLite will not wait where waiting could deadlock): then this delivery
  // goes on in that mode, waiting for the lock as usual, and a later one switches.
  try {
    auto mode = spool.db_.prepare("PRAGMA journal_mode = WAL");
    while (mode.step()) {
    }
  } catch (const sqlite::Error& error) {
    if ((error.code() & 0xff) != SQLITE_BUSY) throw;
  }
  return spool;
}

std::optional<Spool> Spool::open_existing(const std::filesystem::path& path) {
  if (!usable_store_file(path)) return std::nullopt;
  Spool spool(open_connection(path, kOpenFlags));
  // A lost flag only means a message shown twice after a power cut, never one lost; skipping
  // the sync on commit keeps the hook fast.
  spool.db_.execute("PRAGMA synchronous = NORMAL");
  return spool;
}

void Spool::ensure_schema() {
  if (schema_complete_) return;
  auto complete = db_.prepare(kSchemaComplete);
  if (complete.step() && complete.column_int64(0) == kSchemaObjects) {
    schema_complete_ = true;
    return;
  }
  // Not marked complete: the transaction around may still roll the creation back.
  db_.execute(kCreateTable);
  db_.execute(kCreatePendingIndex);
  db_.execute(kCreateBookkeeping);
}

void Spool::append(const Message& message, const std::function<void()>& signal) {
  sqlite::Transaction transaction(db_, "BEGIN IMMEDIATE");
  ensure_schema();
  auto insert = db_.prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)");
  insert.bind_text(1, message.sender);
  insert.bind_text(2, message.body);
  insert.bind_int64(3, message.sent_at);
  insert.step();
  signal();
  transaction.commit();
}

void Spool::drop_stale_handouts(std::int64_t now) {
  // One look when nothing is handed out, as is usual. A clock set back by more than the lease
  // ends the leases taken before, too.
  auto list = db_.prepare(
      "SELECT holder_pid, holder_start, min(taken_at) <= ?1 - ?2 OR max(taken_at) > ?1 + ?2"
      " FROM handouts GROUP BY holder_pid, holder_start");
  list.bind_int64(1, now);
  list.bind_int64(2, kHandoutLeaseSeconds);
  std::vector<ProcessIdentity> gone;
  bool lease_over = false;
  while (list.step()) {
    const ProcessIdentity holder{list.column_int64(0), list.column_int64(1)};
    lease_over = lease_over || list.column_int64(2) != 0;
    if (!is_running(holder)) gone.push_back(holder);
  }
  if (lease_over) {
    auto expired =
        db_.prepare("DELETE FROM handouts WHERE taken_at <= ?1 - ?2 OR taken_at > ?1 + ?2");
    expired.bind_int64(1, now);
    expired.bind_int64(2, kHandoutLeaseSeconds);
    expired.step();
  }
  auto drop = db_.prepare("DELETE FROM handouts WHERE holder_pid = ?1 AND holder_start = ?2");
  for (const ProcessIdentity& holder : gone) {
    drop.bind_int64(1, holder.pid);
    drop.bind_int64(2, holder.start_ticks);
    drop.step();
    drop.reset();
  }
}

std::vector<HandedOut> Spool::hand_out(const ProcessIdentity& holder, std::int64_t now) {
  sqlite::Transaction transaction(db_, "BEGIN IMMEDIATE");
  ensure_schema();
  drop_stale_handouts(now);
  auto free = db_.prepare(kFree);
  free.bind_int64(1, now);
  free.bind_int64(2, static_cast<std::int64_t>(kHandoutMessages));
  auto reserve = db_.prepare(kReserve);
  std::vector<HandedOut> messages;
  std::size_t bytes = 0;
  // Stops at the first message past the byte budget: the rest of a backlog is never read.
  while (free.step()) {
    HandedOut message{free.column_int64(0),
                      Message{free.column_text(1), free.column_text(2), free.column_int64(3)}};
    bytes += message.message.sender.size() + message.message.body.size();
    if (!messages.empty() && bytes > kHandoutBytes) break;
    reserve.bind_int64(1, message.id);
    reserve.bind_int64(2, holder.pid);
    reserve.bind_int64(3, holder.start_ticks);
    reserve.bind_int64(4, now);
    reserve.step();
    reserve.reset();
    messages.push_back(std::move(message));
  }
  transaction.commit();
  return messages;
}

void Spool::confirm(const std::vector<HandedOut>& messages, std::int64_t now) {
  sqlite::Transaction transaction(db_, "BEGIN IMMEDIATE");
  // By id, not by handout: a message shown after its lease ran out was still shown.
  auto flag = db_.prepare("UPDATE messages SET delivered = 1 WHERE id = ?1");
  // A message shown twice is kept from its first showing on.
  auto record = db_.prepare("INSERT OR IGNORE INTO shown (shown_at, message_id) VALUES (?2, ?1)");
  auto drop = db_.prepare("DELETE FROM handouts WHERE message_id = ?1");
  for (const HandedOut& message : messages) {
    flag.bind_int64(1, message.id);
    flag.step();
    flag.reset();
    record.bind_int64(1, message.id);
    record.bind_int64(2, now);
    record.step();
    record.reset();
    drop.bind_int64(1, message.id);
    drop.step();
    drop.reset();
  }
  transaction.commit();
}

void Spool::release(const ProcessIdentity& holder) {
  auto drop = db_.prepare("DELETE FROM handouts WHERE holder_pid = ?1 AND holder_start = ?2");
  drop.bind_int64(1, holder.pid);
  drop.bind_int64(2, holder.start_ticks);
  drop.step();
}

bool Spool::lower_when_nothing_waits(std::int64_t now, const std::function<void()>& lower) {
  sqlite::Transaction transaction(db_, "BEGIN IMMEDIATE");
  if (has_pending(now)) return false;
  lower();
  transaction.commit();
  return true;
}

void Spool::fold_log() {
  // With a busy timeout this would hold the write lock while it waits for readers to move on,
  // and every sender would queue behind a reader.
  auto fold = db_.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  while (fold.step()) {
  }
}

std::int64_t Spool::remove_shown_before(std::int64_t cutoff, std::int64_t limit) {
  sqlite::Transaction transaction(db_, "BEGIN IMMEDIATE");
  ensure_schema();
  std::vector<std::pair<std::int64_t, std::int64_t>> oldest;
  auto list = db_.prepare(
      "SELECT shown_at, message_id FROM shown WHERE shown_at <= ?1 ORDER BY shown_at LIMIT ?2");
  list.bind_int64(1, cutoff);
  list.bind_int64(2, limit);
  while (list.step())
    oldest.emplace_back(list.column_int64(0), list.column_int64(1));
  // A message some other tool set pending again stays; only its record of being shown goes.
  auto remove = db_.prepare("DELETE FROM messages WHERE id = ?1 AND delivered = 1");
  auto forget = db_.prepare("DELETE FROM shown WHERE shown_at = ?1 AND message_id = ?2");
  std::int64_t removed = 0;
  for (const auto& [shown_at, id] : oldest) {
    remove.bind_int64(1, id);
    remove.step();
    remove.reset();
    removed += db_.changes();
    forget.bind_int64(1, shown_at);
    forget.bind_int64(2, id);
    forget.step();
    forget.reset();
  }
  transaction.commit();
  return removed;
}

bool Spool::has_pending(std::int64_t now) {
  // A store whose first message is still being written has no table yet, and nothing pending.
  if (!schema_complete_) {
    auto table =
        db_.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'messages'");
    if (!table.step()) return false;
  }
  auto query = db_.prepare(kHasPending);
  query.bind_int64(1, now);
  return query.step() && query.column_int64(0) != 0;
}

}  // namespace vek
