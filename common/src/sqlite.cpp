#include "common/sqlite.hpp"

#include <sqlite3.h>

#include <string>

namespace sqlite {

namespace {

[[noreturn]] void raise(sqlite3* db, int rc) {
  // The connection's message describes the last failure best; fall back to the code's text when
  // there is no connection (a failed open with no handle) or the message was already reset.
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (message.empty() || message == "not an error") message = sqlite3_errstr(rc);
  throw Error(rc, message);
}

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

void Connection::execute(std::string_view sql) {
  const std::string text(sql);
  check(db_.get(), sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr));
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(db_.get(), raw);
  check(db_.get(), rc);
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
  raise(db_, rc);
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

}  // namespace sqlite
