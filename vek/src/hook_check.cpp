#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "clock.hpp"
#include "commands.hpp"
#include "diagnostics.hpp"
#include "file_lock.hpp"
#include "hook_agent.hpp"
#include "inbox.hpp"
#include "posix_io.hpp"
#include "reply.hpp"
#include "spool.hpp"

namespace vek {

namespace {

// Decided from file metadata alone, so an idle agent costs no database open.
bool something_waits(const Perch& perch) {
  return is_present(perch.has_messages()) || inbox_has_messages(perch.inbox());
}

// Clears the sentinel after the drain committed, then looks again: a sender that committed in
// between may have raised its sentinel before we removed it, and must not be stranded. Clearing
// only after the commit also means a drain killed half-way leaves the sentinel for the next one.
void clear_sentinel(const Perch& perch, std::optional<Spool>& spool, std::int64_t now) {
  remove_if_present(perch.has_messages());
  if (!spool) spool = Spool::open_existing(perch.spool());
  if (spool && spool->has_pending(now)) touch(perch.has_messages());
}

void drain(const Perch& perch, std::string_view event_name) {
  if (!something_waits(perch)) return;
  const ExclusiveFileLock drain_lock(perch.drain_lock());
  const std::int64_t now = unix_seconds_now();

  std::optional<Spool> spool = Spool::open_existing(perch.spool());
  std::optional<sqlite::Transaction> transaction;
  std::vector<Message> messages;
  if (spool) {
    transaction.emplace(spool->connection(), "BEGIN IMMEDIATE");
    spool->ensure_schema();
    messages = spool->take_pending(now);
  }
  const std::vector<InboxFile> files = read_inbox(perch.inbox());
  for (const InboxFile& file : files)
    messages.push_back(file.message);
  std::stable_sort(messages.begin(), messages.end(), [](const Message& left, const Message& right) {
    return left.sent_at < right.sent_at;
  });

  // Exactly once: the reply is out before the flags are committed, and a failed write throws,
  // which rolls them back and keeps every inbox file.
  if (!messages.empty()) {
    write_all(STDOUT_FILENO, hook_reply(event_name, messages), "cannot write the reply");
  }
  if (transaction) transaction->commit();
  for (const InboxFile& file : files)
    remove_if_present(file.path);
  clear_sentinel(perch, spool, now);
}

}  // namespace

int hook_check() {
  try {
    const HookInput input = read_hook_input();
    const std::optional<Perch> perch = session_perch(input);
    if (!perch) return 0;
    // The agent is busy now; a failure here must not hold its messages back.
    try {
      remove_if_present(perch->idle_ready());
    } catch (const std::exception& error) {
      report(error.what());
    }
    try {
      drain(*perch, input.event_name);
    } catch (const sqlite::Error& error) {
      report("cannot drain " + perch->spool().string() + ": " + error.what());
    }
  } catch (const std::exception& error) {
    report(error.what());
  }
  return 0;
}

}  // namespace vek
