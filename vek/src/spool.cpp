#include "vek/spool.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/spool_schema.hpp"
#include "vek/database_file.hpp"
#include "vek/handout_lease.hpp"
#include "vek/posix_io.hpp"
#include "vek/reply.hpp"

namespace vek {

namespace {

// Byte for byte the table other tools create, so both sides agree on one schema.
constexpr std::string_view kCreateTable = common::spool_schema::create_messages;

// Delivered rows stay in the table; the partial index keeps a drain from scanning them.
constexpr std::string_view kCreatePendingIndex =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages (id) WHERE delivered = 0";

// vek's own bookkeeping beside a messages table it may not have created: which pending message
// is reserved for which hook-check since when (boot clock seconds; a row lives from hand-out to
// confirmation), and when each delivered message was shown (Unix seconds), which is what its
// retention counts from.
constexpr std::string_view kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS handouts ("
    " message_id INTEGER PRIMARY KEY,"
    " holder_pid INTEGER NOT NULL,"
    " holder_start INTEGER NOT NULL,"
    " taken_at INTEGER NOT NULL,"
    " holder_ns INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS shown ("
    " shown_at INTEGER NOT NULL,"
    " message_id INTEGER NOT NULL,"
    " PRIMARY KEY (shown_at, message_id)) WITHOUT ROWID";

// One look instead of a statement for each of the creations above. The column that a handouts
// table made before holders carried their PID namespace lacks is looked up in the schema SQLite
// has already read (see has_holder_namespace), which costs a hook far less than a query.
constexpr std::string_view kSchemaObjectsPresent =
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

// As kFree, whoever holds them: for a check that cannot reserve anything.
constexpr std::string_view kPending =
    "SELECT id, from_id, body, created_at FROM messages"
    " WHERE delivered = 0 AND (ttl_seconds = 0 OR created_at + ttl_seconds >= ?1)"
    " ORDER BY id LIMIT ?2";

// A created_at that another tool wrote as a real or a text: its time in Unix seconds (a real cut
// to an integer; a text read as a time where SQLite can, else 0) and what it says as text.
constexpr std::string_view kStoredTime =
    "SELECT CASE typeof(created_at) WHEN 'real' THEN CAST(created_at AS INTEGER)"
    " ELSE CAST(coalesce(strftime('%s', created_at), 0) AS INTEGER) END,"
    " CAST(created_at AS TEXT) FROM messages WHERE id = ?1";

// ?2 to ?4 the holder, ?5 the boot clock.
constexpr std::string_view kReserve =
    "INSERT INTO handouts (message_id, holder_pid, holder_start, holder_ns, taken_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr std::string_view kHasPending =
    "SELECT EXISTS (SELECT 1 FROM messages"
    " WHERE delivered = 0 AND (ttl_seconds = 0 OR created_at + ttl_seconds >= ?1))";

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;

common::sqlite::Connection open_connection(const std::filesystem::path& path, int flags) {
  common::sqlite::Connection db = open_database(path, flags);
  // Checkpointing on close would cost every hook two syncs, and the next writer a third for a
  // fresh log; deliver folds the log in instead (see fold_log).
  common::sqlite::check(
      db.handle(), sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr));
  return db;
}

}  // namespace

Spool Spool::open_or_create(const std::filesystem::path& path) {
  usable_database_file(path);
  Spool spool(open_connection(path, kOpenFlags | SQLITE_OPEN_CREATE));
  // Write-ahead logging lets hook-check read while senders append; the mode sticks to the file.
  // A store another tool laid has a rollback journal, and while a hook holds its write lock the
  // switch fails at once (SQLite will not wait where waiting could deadlock): then this delivery
  // goes on in that mode, waiting for the lock as usual, and a later one switches.
  try {
    auto mode = spool.db_.prepare("PRAGMA journal_mode = WAL");
    if (mode.step()) spool.in_wal_mode_ = mode.column_text(0) == "wal";
    while (mode.step()) {
    }
  } catch (const common::sqlite::Error& error) {
    if ((error.code() & 0xff) != SQLITE_BUSY) throw;
  }
  // The commit only writes the log; make_durable syncs it once the writers' turn is over, so
  // that no writer holds the spool's lock through a sync.
  if (spool.in_wal_mode_) spool.db_.execute("PRAGMA synchronous = NORMAL");
  spool.read_schema();
  return spool;
}

std::optional<Spool> Spool::open_existing(const std::filesystem::path& path) {
  if (!usable_database_file(path)) return std::nullopt;
  Spool spool(open_connection(path, kOpenFlags));
  // A lost flag only means a message shown twice after a power cut, never one lost; skipping
  // the sync on commit keeps the hook fast.
  spool.db_.execute("PRAGMA synchronous = NORMAL");
  spool.read_schema();
  return spool;
}

void Spool::read_schema() {
  auto present = db_.prepare(kSchemaObjectsPresent);
  schema_complete_ =
      present.step() && present.column_int64(0) == kSchemaObjects && has_holder_namespace();
}

bool Spool::has_holder_namespace() {
  // SQLITE_ERROR only says that there is no such table or column; anything else is a failure.
  const int status = sqlite3_table_column_metadata(db_.handle(), "main", "handouts", "holder_ns",
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  if (status == SQLITE_ERROR) return false;
  common::sqlite::check(db_.handle(), status);
  return true;
}

void Spool::ensure_schema() {
  if (schema_complete_) return;
  read_schema();
  if (schema_complete_) return;
  // Not marked complete: the transaction around may still roll the creation back.
  db_.execute(kCreateTable);
  db_.execute(kCreatePendingIndex);
  db_.execute(kCreateBookkeeping);
  // A table made before holders carried their PID namespace gets the column; 0 is "not known".
  if (!has_holder_namespace())
    db_.execute("ALTER TABLE handouts ADD COLUMN holder_ns INTEGER NOT NULL DEFAULT 0");
}

void Spool::append(const Message& message, const std::function<void()>& signal,
                   std::int64_t& inserted) {
  common::sqlite::Transaction transaction(db_, "BEGIN IMMEDIATE");
  ensure_schema();
  auto insert = db_.prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)");
  insert.bind_text(1, message.sender);
  insert.bind_text(2, message.body);
  insert.bind_int64(3, message.sent_at);
  insert.step();
  inserted = sqlite3_last_insert_rowid(db_.handle());
  signal();
  try {
    transaction.commit();
  } catch (const common::sqlite::Error& error) {
    // Only a commit that never began writing is known to have stored nothing.
    if ((error.code() & 0xff) == SQLITE_BUSY) throw;
    throw MaybeStored(error.what());
  }
}

Spool::Retraction Spool::retract(std::int64_t id, const Message& message) {
  common::sqlite::Transaction transaction(db_, "BEGIN IMMEDIATE");
  auto find = db_.prepare(
      "SELECT delivered = 0 AND NOT EXISTS (SELECT 1 FROM handouts WHERE message_id = ?1)"
      " FROM messages WHERE id = ?1 AND from_id = ?2 AND body = ?3 AND created_at = ?4");
  find.bind_int64(1, id);
  find.bind_text(2, message.sender);
  find.bind_text(3, message.body);
  find.bind_int64(4, message.sent_at);
  if (!find.step()) return Retraction::absent;
  if (find.column_int64(0) == 0) return Retraction::handed_out;
  auto remove = db_.prepare("DELETE FROM messages WHERE id = ?1");
  remove.bind_int64(1, id);
  remove.step();
  transaction.commit();
  return Retraction::retracted;
}

void Spool::make_durable() {
  if (!in_wal_mode_) return;  // synchronous = FULL: the commit has synced
  sqlite3_file* log = nullptr;
  const int found = sqlite3_file_control(db_.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (found != SQLITE_OK || log == nullptr || log->pMethods == nullptr)
    throw MaybeStored("cannot find the spool's log to sync it");
  const int synced = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (synced != SQLITE_OK) {
    throw MaybeStored(std::string("cannot sync the spool's log: ") + sqlite3_errstr(synced) + " (" +
                      std::generic_category().message(sqlite3_system_errno(db_.handle())) + ")");
  }
}

void Spool::drop_stale_handouts(std::int64_t lease_now) {
  // Nothing is handed out, as is usual: a look that costs a hook far less than the one below.
  auto any = db_.prepare("SELECT 1 FROM handouts LIMIT 1");
  if (!any.step()) return;
  // The boot clock never runs back, but each
  // check reads it before it waits for the lock, so a holder that came later may have read a
  // later second: a lease is over only when its time lies more than a lease ahead, which was
  // taken before a reboot (or on another clock by an older vek).
  auto list = db_.prepare(
      "SELECT holder_pid, holder_start, holder_ns,"
      " min(taken_at) <= ?1 - ?2 OR max(taken_at) > ?1 + ?2"
      " FROM handouts GROUP BY holder_pid, holder_start, holder_ns");
  list.bind_int64(1, lease_now);
  list.bind_int64(2, kHandoutLeaseSeconds);
  std::vector<ProcessIdentity> gone;
  bool lease_over = false;
  while (list.step()) {
    const ProcessIdentity holder{list.column_int64(0), list.column_int64(1), list.column_int64(2)};
    lease_over = lease_over || list.column_int64(3) != 0;
    if (!is_running(holder)) gone.push_back(holder);
  }
  if (lease_over) {
    auto expired =
        db_.prepare("DELETE FROM handouts WHERE taken_at <= ?1 - ?2 OR taken_at > ?1 + ?2");
    expired.bind_int64(1, lease_now);
    expired.bind_int64(2, kHandoutLeaseSeconds);
    expired.step();
  }
  auto drop = db_.prepare(
      "DELETE FROM handouts WHERE holder_pid = ?1 AND holder_start = ?2 AND holder_ns = ?3");
  for (const ProcessIdentity& holder : gone) {
    drop.bind_int64(1, holder.pid);
    drop.bind_int64(2, holder.start_ticks);
    drop.bind_int64(3, holder.pid_namespace);
    drop.step();
    drop.reset();
  }
}

std::vector<HandedOut> Spool::read_free(std::string_view query, std::int64_t now,
                                        std::vector<std::int64_t>& unreadable) {
  auto free = db_.prepare(query);
  free.bind_int64(1, now);
  free.bind_int64(2, static_cast<std::int64_t>(kHandoutMessages));
  std::vector<HandedOut> messages;
  std::size_t bytes = 0;
  // Stops at the first message past the byte budget: the rest of a backlog is never read.
  std::optional<common::sqlite::Statement> stored_time;
  while (free.step()) {
    const std::int64_t id = free.column_int64(0);
    // created_at as another tool may have written it: an integer is Unix seconds; a real or a
    // text is shown as it stands (and sorted by what it says, where SQLite can read it as a
    // time); a blob cannot be read as a time at all.
    const int type = free.column_type(3);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT && type != SQLITE_TEXT) {
      unreadable.push_back(id);
      continue;
    }
    HandedOut message{id, Message{free.column_text(1), free.column_text(2), 0, {}}};
    if (type == SQLITE_INTEGER) {
      message.message.sent_at = free.column_int64(3);
    } else {
      // Rare, so its own statement, which the usual hook never has to prepare.
      if (!stored_time) stored_time.emplace(db_.prepare(kStoredTime));
      stored_time->bind_int64(1, id);
      if (!stored_time->step())
        throw std::runtime_error("spool message " + std::to_string(id) + " is gone while read");
      message.message.sent_at = stored_time->column_int64(0);
      message.message.time_as_stored = stored_time->column_text(1);
      stored_time->reset();
    }
    bytes += reply_bytes(message.message);
    if (!messages.empty() && bytes > kHandoutBytes) break;
    messages.push_back(std::move(message));
  }
  return messages;
}

std::vector<HandedOut> Spool::hand_out(const ProcessIdentity& holder, std::int64_t now,
                                       std::int64_t lease_now,
                                       const std::function<void(std::string_view)>& warn) {
  common::sqlite::Transaction transaction(db_, "BEGIN IMMEDIATE");
  ensure_schema();
  drop_stale_handouts(lease_now);
  std::vector<std::int64_t> unreadable;
  std::vector<HandedOut> messages = read_free(kFree, now, unreadable);
  auto reserve = db_.prepare(kReserve);
  for (const HandedOut& message : messages) {
    reserve.bind_int64(1, message.id);
    reserve.bind_int64(2, holder.pid);
    reserve.bind_int64(3, holder.start_ticks);
    reserve.bind_int64(4, holder.pid_namespace);
    reserve.bind_int64(5, lease_now);
    reserve.step();
    reserve.reset();
  }
  // A row that can never be shown is set aside, so that it holds back neither the others nor
  // the sentinel; it stays in the table for whoever wants to look at it.
  if (!unreadable.empty()) {
    auto set_aside = db_.prepare("UPDATE messages SET delivered = 1 WHERE id = ?1");
    for (const std::int64_t id : unreadable) {
      set_aside.bind_int64(1, id);
      set_aside.step();
      set_aside.reset();
    }
  }
  transaction.commit();
  for (const std::int64_t id : unreadable) {
    warn("skipping spool message " + std::to_string(id) +
         ": its created_at is neither a number nor a text; it is flagged delivered, never shown");
  }
  return messages;
}

std::vector<HandedOut> Spool::read_without_writing(const std::filesystem::path& path,
                                                   std::int64_t now) {
  if (!usable_database_file(path)) return {};
  Spool spool(open_connection(path, kOpenFlags));
  // Set before the first read, this keeps the log's index in the process's own memory instead
  // of spool.db-shm, which a full disk may not let SQLite lay out again.
  spool.db_.execute("PRAGMA locking_mode = EXCLUSIVE");
  common::sqlite::Transaction transaction(spool.db_);
  auto table =
      spool.db_.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'messages'");
  if (!table.step()) return {};
  std::vector<std::int64_t> unreadable;
  return spool.read_free(kPending, now, unreadable);
}

void Spool::confirm(const std::vector<HandedOut>& messages, std::int64_t now) {
  common::sqlite::Transaction transaction(db_, "BEGIN IMMEDIATE");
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
  auto drop = db_.prepare(
      "DELETE FROM handouts WHERE holder_pid = ?1 AND holder_start = ?2 AND holder_ns = ?3");
  drop.bind_int64(1, holder.pid);
  drop.bind_int64(2, holder.start_ticks);
  drop.bind_int64(3, holder.pid_namespace);
  drop.step();
}

bool Spool::lower_when_nothing_waits(std::int64_t now, const std::function<void()>& lower) {
  common::sqlite::Transaction transaction(db_, "BEGIN IMMEDIATE");
  if (has_pending(now)) return false;
  lower();
  transaction.commit();
  return true;
}

bool Spool::fold_log() {
  // With a busy timeout this would hold the write lock while it waits for readers to move on,
  // and every sender would queue behind a reader.
  db_.set_busy_timeout(0);
  int in_log = -1;
  int copied = -1;
  const int status =
      sqlite3_wal_checkpoint_v2(db_.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, &in_log, &copied);
  if (status == SQLITE_OK) return true;
  // Busy: the copy went as far as it could, and is synced as far as it went.
  if ((status & 0xff) == SQLITE_BUSY) return in_log >= 0 && copied == in_log;
  throw MaybeStored(std::string("cannot fold the spool's log: ") + sqlite3_errstr(status) + " (" +
                    std::generic_category().message(sqlite3_system_errno(db_.handle())) + ")");
}

std::int64_t Spool::remove_shown_before(std::int64_t cutoff, std::int64_t limit) {
  // Most deliveries find nothing old enough: a look that takes no write lock settles it, and
  // spares the writers' turn a write transaction.
  if (schema_complete_) {
    auto any = db_.prepare("SELECT 1 FROM shown WHERE shown_at <= ?1 LIMIT 1");
    any.bind_int64(1, cutoff);
    if (!any.step()) return 0;
  }
  common::sqlite::Transaction transaction(db_, "BEGIN IMMEDIATE");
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
