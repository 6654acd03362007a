// An agent's spool.db: the messages table, appended to by deliver and drained by hook-check.
#pragma once

#include <common/sqlite.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "message.hpp"

namespace vek {

class Spool {
 public:
  // Opens the store, creating the file and its table when missing.
  static Spool open_or_create(const std::filesystem::path& path);
  // Opens an existing store; nothing when there is no file.
  static std::optional<Spool> open_existing(const std::filesystem::path& path);

  sqlite::Connection& connection() noexcept { return db_; }

  // Creates what is missing of the schema; idempotent, cheap when everything exists.
  void ensure_schema();

  // Adds one pending message in a transaction of its own.
  void append(const Message& message);

  // Flags every pending, unexpired message as delivered and returns them in spool order. Call it
  // inside a write transaction: the flags stand or fall with that transaction's commit.
  std::vector<Message> take_pending(std::int64_t now);

  // Whether a pending, unexpired message waits.
  bool has_pending(std::int64_t now);

 private:
  explicit Spool(sqlite::Connection db) : db_(std::move(db)) {}
  sqlite::Connection db_;
};

}  // namespace vek
