#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/sqlite.hpp"

namespace {

sqlite::Connection open_memory() {
  return sqlite::Connection(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

TEST(SqliteFunnel, ErrorsCarrySqlitesOwnMessage) {
  auto db = open_memory();
  try {
    db.execute("CREATE TABLE t (x INTEGER,) ");
    FAIL() << "a syntax error was accepted";
  } catch (const sqlite::Error& error) {
    EXPECT_NE(std::string(error.what()).find("syntax error"), std::string::npos) << error.what();
    EXPECT_EQ(error.code(), SQLITE_ERROR);
  }
  EXPECT_THROW(db.prepare("SELECT * FROM missing_table"), sqlite::Error);
}

TEST(SqliteFunnel, OpeningAMissingDirectoryFailsWithTheReason) {
  try {
    sqlite::Connection db("/nonexistent-dir/x.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    FAIL() << "opened a database in a missing directory";
  } catch (const sqlite::Error& error) {
    EXPECT_NE(std::string(error.what()).find("unable to open"), std::string::npos) << error.what();
  }
}

TEST(SqliteStatement, BindsStepsAndReadsColumnsStrictly) {
  auto db = open_memory();
  db.execute("CREATE TABLE t (n INTEGER, s TEXT)");
  auto insert = db.prepare("INSERT INTO t (n, s) VALUES (?1, ?2)");
  insert.bind_int64(1, INT64_MIN);
  insert.bind_text(2, std::string_view("a\0b", 3));
  EXPECT_FALSE(insert.step());

  auto select = db.prepare("SELECT n, s FROM t");
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.column_int64(0), INT64_MIN);
  EXPECT_EQ(select.column_text(1), std::string("a\0b", 3));  // embedded NUL kept
  EXPECT_THROW(select.column_int64(1), sqlite::Error);       // text is no integer
  EXPECT_FALSE(select.step());
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  auto db = open_memory();
  db.execute("CREATE TABLE t (n INTEGER)");
  {
    sqlite::Transaction tx(db);
    db.execute("INSERT INTO t VALUES (1)");
  }
  {
    sqlite::Transaction tx(db, "BEGIN IMMEDIATE");
    db.execute("INSERT INTO t VALUES (2)");
    tx.commit();
  }
  auto count = db.prepare("SELECT group_concat(n) FROM t");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_text(0), "2");
}

}  // namespace
