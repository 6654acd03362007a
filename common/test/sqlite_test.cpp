#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <thread>

#include "common/sqlite.hpp"

namespace {

common::sqlite::Connection open_memory() {
  return common::sqlite::Connection(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

TEST(SqliteFunnel, ErrorsCarrySqlitesOwnMessage) {
  auto db = open_memory();
  try {
    db.execute("CREATE TABLE t (x INTEGER,) ");
    FAIL() << "a syntax error was accepted";
  } catch (const common::sqlite::Error& error) {
    EXPECT_NE(std::string(error.what()).find("syntax error"), std::string::npos) << error.what();
    EXPECT_EQ(error.code(), SQLITE_ERROR);
  }
  EXPECT_THROW(db.prepare("SELECT * FROM missing_table"), common::sqlite::Error);
}

TEST(SqliteFunnel, OpeningAMissingDirectoryFailsWithTheReason) {
  try {
    common::sqlite::Connection db("/nonexistent-dir/x.db",
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    FAIL() << "opened a database in a missing directory";
  } catch (const common::sqlite::Error& error) {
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
  EXPECT_EQ(select.column_text(1), std::string("a\0b", 3));     // embedded NUL kept
  EXPECT_THROW(select.column_int64(1), common::sqlite::Error);  // text is no integer
  EXPECT_FALSE(select.step());
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  auto db = open_memory();
  db.execute("CREATE TABLE t (n INTEGER)");
  {
    common::sqlite::Transaction tx(db);
    db.execute("INSERT INTO t VALUES (1)");
  }
  {
    common::sqlite::Transaction tx(db, "BEGIN IMMEDIATE");
    db.execute("INSERT INTO t VALUES (2)");
    tx.commit();
  }
  auto count = db.prepare("SELECT group_concat(n) FROM t");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_text(0), "2");
}

// A view over a query without end, as a hostile product may leave in place of a table.
constexpr std::string_view endless_view =
    "CREATE VIEW messages AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)"
    " SELECT i AS delivered FROM n";

TEST(SqliteTimeLimit, StopsAQueryWithoutEndAndSaysWhy) {
  auto db = open_memory();
  db.execute(endless_view);
  db.limit_time(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  try {
    auto count = db.prepare("SELECT COUNT(*) FROM messages WHERE delivered = 1");
    count.step();
    FAIL() << "a query without end came to an end";
  } catch (const common::sqlite::Error& error) {
    EXPECT_EQ(error.code() & 0xFF, SQLITE_INTERRUPT);
    EXPECT_EQ(std::string(error.what()), "stopped after its time limit of 200 ms: interrupted");
  }
  // Not a timing test: only that the limit, not some outer bound, ended the query.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // The limit holds for everything after it, batches included.
  EXPECT_THROW(db.execute("SELECT COUNT(*) FROM messages"), common::sqlite::Error);
}

TEST(SqliteTimeLimit, WorkWithinTheLimitIsUntouchedAndTheConnectionMoves) {
  auto db = open_memory();
  db.execute("CREATE TABLE t (n INTEGER)");
  db.limit_time(std::chrono::seconds(60));
  common::sqlite::Connection moved = std::move(db);  // the handler's state moves with it
  moved.execute("INSERT INTO t VALUES (1), (2), (3)");
  auto sum = moved.prepare("SELECT sum(n) FROM t");
  ASSERT_TRUE(sum.step());
  EXPECT_EQ(sum.column_int64(0), 6);
}

// The fault: the clock was read every 1,000 instructions, so a statement of fewer never met its
// deadline however long each of its instructions took (a generated value of 200 MB per row).
TEST(SqliteTimeLimit, HoldsForAStatementOfFewSteps) {
  auto db = open_memory();
  db.execute("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3), (4), (5)");
  db.limit_time(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the deadline has passed
  try {
    auto count = db.prepare("SELECT count(*) FROM t WHERE n > 0");
    count.step();
    FAIL() << "a statement past its deadline ran to its end";
  } catch (const common::sqlite::Error& error) {
    EXPECT_EQ(error.code() & 0xFF, SQLITE_INTERRUPT) << error.what();
  }
}

// The fault: nothing bounded one value, so a single instruction could build hundreds of megabytes.
TEST(SqliteLengthLimit, NoValueOrStatementGrowsPastItsLimitAndTheErrorSaysWhy) {
  auto db = open_memory();
  db.execute("CREATE TABLE t (s TEXT); INSERT INTO t VALUES (hex(zeroblob(1000)))");
  db.limit_lengths(1000, 10000);
  const std::string limits = " (values are read up to 1000 bytes, statements up to 10000 bytes)";
  const struct {
    std::string sql;
    std::string message;
  } cases[] = {
      {"SELECT length(zeroblob(200000000))", "string or blob too big" + limits},
      {"SELECT length(hex(zeroblob(600)))", "string or blob too big" + limits},
      {"SELECT s FROM t", "string or blob too big" + limits},  // stored before the limit
      {"SELECT '" + std::string(20000, 'z') + "'", "statement too long" + limits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 80));
    try {
      auto statement = db.prepare(c.sql);
      statement.step();
      ADD_FAILURE() << "ran past the limit";
    } catch (const common::sqlite::Error& error) {
      EXPECT_EQ(error.code() & 0xFF, SQLITE_TOOBIG);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  auto within = db.prepare("SELECT length(hex(zeroblob(499))) + 1");
  ASSERT_TRUE(within.step());
  EXPECT_EQ(within.column_int64(0), 999);
}

// The fault: a generated `delivered` was read as if the product had stored it, and SQLite
// computed the product's expression, at any cost, on every read.
TEST(SqliteSchema, AGeneratedColumnIsNotRead) {
  struct Case {
    std::string_view schema;
    std::string_view refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"CREATE TABLE messages (body TEXT, delivered INTEGER)", ""},
      {"CREATE TABLE messages (body TEXT, delivered INTEGER, shown AS (body || 'x'))", ""},
      {"CREATE TABLE messages (body TEXT)", ""},  // the query says "no such column"
      {"CREATE TABLE messages (body TEXT, delivered AS (length(body) > 0))",
       "messages.delivered is a generated column, not an ordinary one: not read"},
      {"CREATE TABLE messages (body TEXT, DELIVERED INTEGER GENERATED ALWAYS AS (1) STORED)",
       "messages.delivered is a generated column, not an ordinary one: not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto db = open_memory();
    db.execute(c.schema);
    db.execute("INSERT INTO messages (body) VALUES ('b')");
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(common::sqlite::require_stored_columns(db, "messages", {"id", "delivered"}));
    } else {
      try {
        common::sqlite::require_stored_columns(db, "messages", {"id", "delivered"});
        ADD_FAILURE() << "accepted";
      } catch (const common::sqlite::Error& error) {
        EXPECT_EQ(std::string(error.what()), c.refusal);
      }
    }
  }
}

TEST(SqliteSchema, OnlyAnOrdinaryTableIsRead) {
  struct Case {
    std::string_view schema;
    std::string_view refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"CREATE TABLE messages (delivered INTEGER)", ""},
      {"CREATE TABLE Messages (delivered INTEGER)", ""},
      {"CREATE TABLE other (x); CREATE INDEX messages ON other (x)", ""},  // no FROM reaches it
      {"", ""},  // missing: the query itself says "no such table"
      {endless_view, "messages is a view, not an ordinary table: not read"},
      {"CREATE VIEW MESSAGES AS SELECT 1 AS delivered",
       "messages is a view, not an ordinary table: not read"},
      {"CREATE VIRTUAL TABLE messages USING fts5(delivered)",
       "messages is a virtual table, not an ordinary table: not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto db = open_memory();
    if (!c.schema.empty()) db.execute(c.schema);
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(common::sqlite::require_ordinary_table(db, "messages"));
    } else {
      try {
        common::sqlite::require_ordinary_table(db, "messages");
        ADD_FAILURE() << "accepted";
      } catch (const common::sqlite::Error& error) {
        EXPECT_EQ(std::string(error.what()), c.refusal);
      }
    }
  }
}

}  // namespace
