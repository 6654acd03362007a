#include "common/sqlite.hpp"

#include <sqlite3.h>

#include <string>

namespace common::sqlite {

namespace {

[[noreturn]] void raise(sqlite3* db, int rc, const TimeLimit* time_limit = nullptr) {
  if (time_limit != nullptr && time_limit->reached && (rc & 0xFF) == SQLITE_INTERRUPT) {
    throw Error(rc, "stopped after its time limit of " + std::to_string(time_limit->limit.count()) +
                        " ms: " + sqlite3_errstr(rc));
  }
  // The connection's message describes the last failure best; fall back to the code's text when
  // there is no connection (a failed open with no handle) or the message was already reset.
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (message.empty() || message == "not an error") message = sqlite3_errstr(rc);
  if ((rc & 0xFF) == SQLITE_TOOBIG && db != nullptr) {
    message += " (values are read up to " +
               std::to_string(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1)) +
               " bytes, statements up to " +
               std::to_string(sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, -1)) + " bytes)";
  }
  throw Error(rc, message);
}

// Called by SQLite every few virtual machine steps: nonzero ends the statement.
extern "C" int past_deadline(void* argument) {
  auto* time_limit = static_cast<TimeLimit*>(argument);
  if (std::chrono::steady_clock::now() >= time_limit->deadline) time_limit->reached = true;
  return time_limit->reached ? 1 : 0;
}

// How many virtual machine instructions run between two looks at the clock. A statement of a few
// dozen instructions whose every instruction is costly (a value built near the length limit) must
// still meet its deadline, so the clock is read every few; reading it costs nanoseconds.
constexpr int steps_between_checks = 4;

}  // namespace

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) raise(db, rc);
}

void Connection::Closer::operator()(sqlite3* db) const noexcept {
  sqlite3_close_v2(db);
}

Connection::Connection(const std::filesystem::path& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  db_.reset(raw);  // owned even when the open failed: SQLite hands out a handle to close
  if (rc != SQLITE_OK) raise(raw, rc);
}

void Connection::set_busy_timeout(int milliseconds) {
  check(db_.get(), sqlite3_busy_timeout(db_.get(), milliseconds));
}

void Connection::limit_time(std::chrono::milliseconds limit) {
  if (!time_limit_) time_limit_ = std::make_unique<TimeLimit>();
  *time_limit_ = TimeLimit{limit, std::chrono::steady_clock::now() + limit, false};
  sqlite3_progress_handler(db_.get(), steps_between_checks, past_deadline, time_limit_.get());
}

void Connection::limit_lengths(int value_bytes, int statement_bytes) {
  sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, value_bytes);
  sqlite3_limit(db_.get(), SQLITE_LIMIT_SQL_LENGTH, statement_bytes);
}

void Connection::execute(std::string_view sql) {
  const std::string text(sql);
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise(db_.get(), rc, time_limit_.get());
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(db_.get(), raw, time_limit_.get());
  if (rc != SQLITE_OK) raise(db_.get(), rc, time_limit_.get());
  if (raw == nullptr) throw Error(SQLITE_MISUSE, "statement text holds no SQL");
  return statement;
}

int64_t Connection::changes() const {
  return sqlite3_changes64(db_.get());
}

void Connection::close() {
  if (!db_) return;
  sqlite3* raw = db_.release();
  const int rc = sqlite3_close(raw);
  if (rc != SQLITE_OK) {
    // Still busy (an unfinalized statement): keep ownership so the destructor releases it.
    db_.reset(raw);
    raise(raw, rc);
  }
}

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const noexcept {
  sqlite3_finalize(stmt);
}

void Statement::bind_text(int index, std::string_view text) {
  check(db_, sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8));
}

void Statement::bind_int64(int index, int64_t value) {
  check(db_, sqlite3_bind_int64(stmt_.get(), index, value));
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  raise(db_, rc, time_limit_);
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());  // repeats the last step's error, which step() already reported
  check(db_, sqlite3_clear_bindings(stmt_.get()));
}

int64_t Statement::column_int64(int index) const {
  if (sqlite3_column_type(stmt_.get(), index) != SQLITE_INTEGER) {
    throw Error(SQLITE_MISMATCH, "result column " + std::to_string(index) + " is not an integer");
  }
  return sqlite3_column_int64(stmt_.get(), index);
}

std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_.get(), index);
  const int size = sqlite3_column_bytes(stmt_.get(), index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_.get(), index) == SQLITE_NULL;
}

int Statement::column_type(int index) const {
  return sqlite3_column_type(stmt_.get(), index);
}

void require_ordinary_table(Connection& connection, std::string_view name) {
  // sqlite_master is SQLite's own: a product can neither replace nor shadow it. Names match
  // without regard to case, as they do in a query; only tables and views can stand in a FROM.
  Statement lookup = connection.prepare(
      "SELECT type, sql LIKE 'CREATE VIRTUAL%' FROM sqlite_master"
      " WHERE name = ?1 COLLATE NOCASE AND type IN ('table', 'view')");
  lookup.bind_text(1, name);
  if (!lookup.step()) return;
  const std::string type = lookup.column_text(0);
  const bool is_virtual = !lookup.column_is_null(1) && lookup.column_int64(1) != 0;
  if (type == "table" && !is_virtual) return;
  throw Error(SQLITE_MISMATCH, std::string(name) + " is a " +
                                   (type == "table" ? "virtual table" : type) +
                                   ", not an ordinary table: not read");
}

void require_stored_columns(Connection& connection, std::string_view table,
                            std::initializer_list<std::string_view> columns) {
  // table_xinfo's `hidden`: 2 for a virtual generated column, 3 for a stored one. Reading the
  // pragma parses the schema only; no generated value is computed.
  Statement lookup = connection.prepare(
      "SELECT name FROM pragma_table_xinfo(?1) WHERE hidden IN (2, 3) AND name = ?2 COLLATE "
      "NOCASE");
  for (const std::string_view column : columns) {
    lookup.reset();
    lookup.bind_text(1, table);
    lookup.bind_text(2, column);
    if (!lookup.step()) continue;
    throw Error(SQLITE_MISMATCH, std::string(table) + "." + std::string(column) +
                                     " is a generated column, not an ordinary one: not read");
  }
}

Transaction::Transaction(Connection& db, std::string_view begin) : db_(db) {
  db_.execute(begin);
}

Transaction::~Transaction() {
  if (!open_) return;
  // A destructor never throws: the rollback's own failure leaves SQLite to roll back on close.
  sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  db_.execute("COMMIT");
  open_ = false;
}

}  // namespace common::sqlite
