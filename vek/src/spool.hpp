// An agent's spool.db: the messages table, appended to by deliver and drained by hook-check.
#pragma once

#include <common/sqlite.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "message.hpp"
#include "process_identity.hpp"

namespace vek {

struct HandedOut {
  std::int64_t id = 0;
  Message message;
};

class Spool {
 public:
  // Opens the store, creating the file and its table when missing.
  static Spool open_or_create(const std::filesystem::path& path);
  // Opens an existing store; nothing when there is no file. Both throw when spool.db is a link
  // or anything but a regular file.
  static std::optional<Spool> open_existing(const std::filesystem::path& path);

  sqlite::Connection& connection() noexcept { return db_; }

  // Creates what is missing of the schema; idempotent, cheap when everything exists.
  void ensure_schema();

  // Adds one pending message in a transaction of its own.
  void append(const Message& message);

  // In one short transaction: frees the handouts of holders that are gone or past the lease,
  // reserves every other pending, unexpired message for `holder`, and returns what `holder`
  // holds in spool order. The messages stay pending (delivered = 0) until confirmed. `now` is
  // Unix seconds (for ttl_seconds), `lease_now` the boot clock. A row whose created_at cannot be
  // read as a time is flagged delivered without being shown, and reported through `warn`.
  std::vector<HandedOut> hand_out(const ProcessIdentity& holder, std::int64_t now,
                                  std::int64_t lease_now,
                                  const std::function<void(std::string_view)>& warn);

  // In a second short transaction: the messages were shown, so they are flagged delivered.
  void confirm(const std::vector<HandedOut>& messages);

  // The messages of `holder` were not shown: they are free for the next hook at once.
  void release(const ProcessIdentity& holder);

  // Whether a pending, unexpired message waits, whether handed out or not.
  bool has_pending(std::int64_t now);

 private:
  void drop_stale_handouts(std::int64_t lease_now);

  explicit Spool(sqlite::Connection db) : db_(std::move(db)) {}
  sqlite::Connection db_;
};

}  // namespace vek
