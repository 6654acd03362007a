// The floor a delivery is held to: one process per message that opens the spool in WAL mode,
// inserts the message and commits with synchronous = FULL, and nothing else.
//
//   vek_deliver_floor SPOOL_DB BODY
#include <sqlite3.h>

#include <common/spool_schema.hpp>
#include <common/sqlite.hpp>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vek_deliver_floor SPOOL_DB BODY\n");
    return 2;
  }
  try {
    common::sqlite::Connection db(
        argv[1], SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE);
    db.set_busy_timeout(5000);
    db.execute("PRAGMA journal_mode = WAL");
    db.execute("PRAGMA synchronous = FULL");
    db.execute(common::spool_schema::create_messages);
    common::sqlite::Transaction transaction(db, "BEGIN IMMEDIATE");
    auto insert = db.prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('floor', ?1, 0, 0)");
    insert.bind_text(1, argv[2]);
    insert.step();
    transaction.commit();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vek_deliver_floor: %s\n", error.what());
    return 1;
  }
}
