// Small RAII types over the SQLite C API. Every failing call goes through one funnel that turns
// the return code into an sqlite::Error carrying SQLite's own message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class Statement;

// One open connection; closed by the destructor.
class Connection {
 public:
  // Opens `path` with the given sqlite3_open_v2 flags on the default VFS.
  Connection(const std::filesystem::path& path, int flags);
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;

  void set_busy_timeout(int milliseconds);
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
};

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

 private:
  friend class Connection;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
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

// The funnel: throws sqlite::Error with SQLite's message unless `rc` is one of the accepted codes.
void check(sqlite3* db, int rc);

}  // namespace sqlite
