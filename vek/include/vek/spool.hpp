// An agent's spool.db: the messages table, appended to by deliver and drained by hook-check.
#pragma once

#include <common/sqlite.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "vek/handout_lease.hpp"
#include "vek/message.hpp"
#include "vek/process_identity.hpp"

namespace vek {

// The commit of a message failed where the store may already have made it durable (a failed
// sync does not say whether the data reached the disk): whether it was stored cannot be told.
class MaybeStored : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

  common::sqlite::Connection& connection() noexcept { return db_; }

  // Creates what is missing of the schema; idempotent, cheap when everything exists.
  void ensure_schema();

  // Adds one pending message in a transaction of its own; `signal` runs under the write lock
  // before the commit, and when it throws nothing is stored. Any failure before the commit
  // stores nothing; a failed commit throws MaybeStored. `inserted` gets the message's id before
  // the commit, so that an unsure commit can be taken back (retract).
  void append(const Message& message, const std::function<void()>& signal, std::int64_t& inserted);

  enum class Retraction {
    absent,      // the message is not in the store: nothing was stored
    retracted,   // it was, pending and not handed out, and is removed now
    handed_out,  // a hook holds it or has shown it: it stays, and is shown
  };
  // In a transaction of its own, under the caller's writer turn (so no hook hands it out
  // meanwhile): removes message `id` unless a hook holds it or has shown it. A delivery whose
  // commit or sync failed uses it to make its answer true: nothing stored, or stored and shown.
  // The row must be `message` itself: a commit that failed and rolled back leaves its id free
  // for the next sender's message, which is no one's to take back.
  Retraction retract(std::int64_t id, const Message& message);

  // In one short transaction: frees the handouts of holders that are gone or past the lease,
  // reserves the oldest other pending, unexpired messages for `holder`, at most
  // kHandoutMessages of them and, past the first, kHandoutBytes of reply in all, and
  // returns what `holder` holds in spool order. The messages stay pending (delivered = 0) until
  // confirmed; the rest waits for the next check. `now` is Unix seconds (for ttl_seconds),
  // `lease_now` the boot clock. A row whose created_at cannot be read as a time is flagged
  // delivered without being shown, and reported through `warn`.
  std::vector<HandedOut> hand_out(const ProcessIdentity& holder, std::int64_t now,
                                  std::int64_t lease_now,
                                  const std::function<void(std::string_view)>& warn);

  // For a check that cannot write to the store (a full disk, a file size limit): the messages
  // hand_out would hand out, handed out or not, read without reserving them and without laying
  // out spool.db-shm. Nothing when there is no store or no table yet.
  static std::vector<HandedOut> read_without_writing(const std::filesystem::path& path,
                                                     std::int64_t now);

  // In a second short transaction: the messages were shown at `now`, so they are flagged
  // delivered. It touches nothing outside the store: a sentinel is lowered after it, in a
  // transaction of its own (lower_when_nothing_waits), so that neither a failure to lower it
  // nor a kill in between can undo or strand what this one flags.
  void confirm(const std::vector<HandedOut>& messages, std::int64_t now);

  // Under the write lock, which every append holds while it raises the sentinel: runs `lower`
  // when nothing is pending, handed out or not. False when something still waits.
  bool lower_when_nothing_waits(std::int64_t now, const std::function<void()>& lower);

  // Makes what append committed survive a power cut: in WAL mode, where the commit only wrote the
  // log, it syncs the log (throws MaybeStored when that fails); otherwise the commit has synced.
  void make_durable();

  // Copies the log into the database and empties it, waiting for no one. Every process that
  // opens the store first reads what the log holds, so senders keep it short. SQLite syncs the log
  // before it copies and the database after, so what was committed before is then durable: true
  // when the whole log was copied (and so the make_durable of an append before it is done), false
  // when a reader or writer kept it (nothing lost: a later delivery folds it). A sync that
  // fails throws MaybeStored.
  bool fold_log();

  // In a short transaction of its own: removes up to `limit` delivered messages shown at or
  // before `cutoff`, the longest shown first. Returns how many went.
  std::int64_t remove_shown_before(std::int64_t cutoff, std::int64_t limit);

  // The messages of `holder` were not shown: they are free for the next hook at once.
  void release(const ProcessIdentity& holder);

 private:
  // Reads the schema in a read transaction of its own, so that a writer's turn is spent on its
  // writes: SQLite parses the schema at a connection's first read, and a check of the objects
  // that ensure_schema would create costs another statement. Marks it complete when it is.
  void read_schema();
  void drop_stale_handouts(std::int64_t lease_now);
  // The oldest messages `query` lists (?1 the time, ?2 the count), within the hand-out bounds,
  // in spool order; rows whose created_at is no time at all go to `unreadable`.
  std::vector<HandedOut> read_free(std::string_view query, std::int64_t now,
                                   std::vector<std::int64_t>& unreadable);
  bool has_holder_namespace();
  // Whether a pending, unexpired message waits, whether handed out or not.
  bool has_pending(std::int64_t now);

  explicit Spool(common::sqlite::Connection db) : db_(std::move(db)) {}
  common::sqlite::Connection db_;
  bool schema_complete_ = false;  // seen complete by this connection: it never shrinks
  bool in_wal_mode_ = false;      // set by open_or_create, whose commits then leave the sync
};

}  // namespace vek
