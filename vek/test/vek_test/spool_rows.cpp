/*
 * Writes and reads the messages table directly through SQLite, so tests can set up a spool and
 * inspect it without running vek. Each function opens its own connection and keeps none
 * afterwards.
 */
#include "vek_test/spool_rows.hpp"

#include <sqlite3.h>

#include <chrono>
#include <common/spool_schema.hpp>
#include <common/sqlite.hpp>

namespace vek_test {

namespace {

// Waits up to 5000 ms for a lock held by another connection. A missing spool.db is created empty,
// even when the caller only means to read.
common::sqlite::Connection open_spool(const std::filesystem::path& perch) {
  common::sqlite::Connection db(perch / "spool.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                        SQLITE_OPEN_NOMUTEX |
                                                        SQLITE_OPEN_EXRESCODE);
  db.set_busy_timeout(5000);
  return db;
}

}  // namespace

void seed_spool(const std::filesystem::path& perch, const std::vector<SpoolRow>& rows) {
  common::sqlite::Connection db = open_spool(perch);
  // The block ends the statement and the transaction before db.close(), because SQLite cannot
  // fully close a connection that still has a live statement.
  db.execute(common::spool_schema::create_messages);
  {
    common::sqlite::Transaction transaction(db);
    auto insert = db.prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    for (const SpoolRow& row : rows) {
      insert.bind_text(1, row.from_id);
      insert.bind_text(2, row.body);
      insert.bind_int64(3, row.created_at);
      insert.bind_int64(4, row.ttl_seconds);
      insert.bind_int64(5, row.delivered);
      insert.step();
      // SQLite refuses new bindings on a stepped statement until it is reset.
      insert.reset();
    }
    transaction.commit();
  }
  db.close();  // before vek runs: no connection of ours stays open beside it
}

std::vector<SpoolRow> spool_rows(const std::filesystem::path& perch) {
  common::sqlite::Connection db = open_spool(perch);
  auto query = db.prepare(
      "SELECT from_id, body, created_at, ttl_seconds, delivered FROM messages ORDER BY id");
  std::vector<SpoolRow> rows;
  while (query.step()) {
    // Result columns count from 0, whereas the bound parameters above count from 1.
    rows.push_back(SpoolRow{query.column_text(0), query.column_text(1), query.column_int64(2),
                            query.column_int64(3), query.column_int64(4)});
  }
  return rows;
}

std::int64_t count_rows(const std::filesystem::path& perch, bool delivered) {
  common::sqlite::Connection db = open_spool(perch);
  // A row whose delivered value is neither 0 nor 1, which seed_spool can write, is counted by
  // neither query.
  auto query = db.prepare(delivered ? "SELECT COUNT(*) FROM messages WHERE delivered = 1"
                                    : "SELECT COUNT(*) FROM messages WHERE delivered = 0");
  // COUNT(*) gives one row even for an empty table, so a single step is enough.
  query.step();
  return query.column_int64(0);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vek_test
