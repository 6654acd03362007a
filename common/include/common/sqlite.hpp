// Small RAII types over the SQLite C API. Every failing call goes through one funnel that turns
// the return code into a common::sqlite::Error carrying SQLite's own message.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace common::sqlite {

class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class Statement;

// When the work of a connection must end: checked by SQLite's progress handler, so a query that
// runs on past it (a view over an endless recursive query, say) stops with SQLITE_INTERRUPT.
struct TimeLimit {
  std::chrono::milliseconds limit{};
  std::chrono::steady_clock::time_point deadline{};
  bool reached = false;
};

// One open connection; closed by the destructor.
class Connection {
 public:
  // Opens `path` with the given sqlite3_open_v2 flags on the default VFS.
  Connection(const std::filesystem::path& path, int flags);
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;

  void set_busy_timeout(int milliseconds);
  // Everything this connection runs from now on must end within `limit`; whatever is still
  // running then fails with a common::sqlite::Error of code SQLITE_INTERRUPT that names the limit.
  void limit_time(std::chrono::milliseconds limit);
  // No value this connection makes or reads may grow past `value_bytes` (a longer one fails with
  // SQLITE_TOOBIG, saying so) and no statement, the schema's own included, past
  // `statement_bytes`: what one step of a statement can cost stays bounded, so the time limit,
  // checked between steps, holds.
  void limit_lengths(int value_bytes, int statement_bytes);
  // Runs a batch of statements without parameters.
  void execute(std::string_view sql);
  Statement prepare(std::string_view sql);
  int64_t changes() const;
  // Closes now, reporting a failure; the destructor closes silently.
  void close();

  sqlite3* handle() const noexcept { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  std::unique_ptr<sqlite3, Closer> db_;
  std::unique_ptr<TimeLimit> time_limit_;  // where SQLite's progress handler looks, so it moves
};

// Throws a common::sqlite::Error when `name` in the main schema is anything but an ordinary table:
// a view or a virtual table of that name. A missing name passes, leaving the query that needs it to
// fail with SQLite's own "no such table".
void require_ordinary_table(Connection& connection, std::string_view name);

// Throws a common::sqlite::Error when one of `columns` of the table `table` is generated: SQLite
// computes such a value from the product's expression (each time it is read, when virtual, at
// whatever cost), so it says nothing of what the product did to the row. A missing column passes,
// left to the query that names it.
void require_stored_columns(Connection& connection, std::string_view table,
                            std::initializer_list<std::string_view> columns);

// One prepared statement; finalized by the destructor.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement() = default;

  // Parameter indexes are 1-based, as in "?1".
  void bind_text(int index, std::string_view text);
  void bind_int64(int index, int64_t value);
  // Advances one row: true while a row is available, false when the statement is done.
  bool step();
  // Resets the statement so that it can be stepped again with new bindings.
  void reset();
  // Reads a result column of the current row; throws when the value is not an integer.
  int64_t column_int64(int index) const;
  std::string column_text(int index) const;
  bool column_is_null(int index) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int index) const;

 private:
  friend class Connection;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt, const TimeLimit* time_limit)
      : db_(db), time_limit_(time_limit), stmt_(stmt) {}
  sqlite3* db_;
  const TimeLimit* time_limit_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  // `begin` is the opening statement, e.g. "BEGIN IMMEDIATE".
  explicit Transaction(Connection& db, std::string_view begin = "BEGIN");
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& db_;
  bool open_ = true;
};

// The funnel: throws common::sqlite::Error with SQLite's message unless `rc` is one of the accepted
// codes.
void check(sqlite3* db, int rc);

}  // namespace common::sqlite
