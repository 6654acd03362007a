#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/utf8.hpp"
#include "vek/agent_name.hpp"
#include "vek/agent_record.hpp"
#include "vek/clock.hpp"
#include "vek/commands.hpp"
#include "vek/diagnostics.hpp"
#include "vek/file_lock.hpp"
#include "vek/layout.hpp"
#include "vek/posix_io.hpp"
#include "vek/spool.hpp"

namespace vek {

namespace {

constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

// A delivery whose commit or sync failed, and whose taking back failed too: neither "stored" (0)
// nor "nothing was stored" (1) would be true. Its sentinel is up, so if it was stored it is
// shown.
constexpr int kMaybeStored = 3;

// The one bound on a delivery's wait for the spool, from opening it to the commit.
constexpr std::chrono::milliseconds kDeliverPatience{5000};

// A log up to this size is left for later deliveries to append to: every delivery then syncs
// once, twice when it folds the log or starts it afresh. Hooks read it whole when they open the
// store, which at this size costs them well under a millisecond.
constexpr std::int64_t kFoldLogBytes = 256 * 1024;

std::int64_t log_bytes(const Perch& perch) {
  struct stat info {};
  if (::lstat((perch.spool().string() + "-wal").c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_size);
}

// How long a shown message is kept after it was shown, unless VEK_RETENTION_SECONDS says
// otherwise; each delivery removes at most kRemovedPerDelivery of those past it.
constexpr std::int64_t kDefaultRetentionSeconds = 7 * 24 * 60 * 60;
constexpr std::int64_t kRemovedPerDelivery = 100;

std::int64_t retention_seconds() {
  const char* text = std::getenv("VEK_RETENTION_SECONDS");
  if (text == nullptr || *text == '\0') return kDefaultRetentionSeconds;
  char* end = nullptr;
  errno = 0;
  const long long seconds = std::strtoll(text, &end, 10);
  if (*end != '\0' || errno != 0 || seconds < 0 || *text == '-' || *text == '+' || *text == ' ') {
    report("ignoring VEK_RETENTION_SECONDS=" + json_quoted(text) +
           ": not a whole number of seconds; keeping shown messages for " +
           std::to_string(kDefaultRetentionSeconds) + " s");
    return kDefaultRetentionSeconds;
  }
  return seconds;
}

// Upkeep of the spool that never waits (busy timeout 0): what a busy spool does not allow now,
// a later delivery does. Only a failure other than a busy spool is reported.
void upkeep_without_waiting(Spool& spool, std::string_view what,
                            const std::function<void()>& step) {
  spool.connection().set_busy_timeout(0);
  try {
    step();
  } catch (const common::sqlite::Error& error) {
    if ((error.code() & 0xff) != SQLITE_BUSY) report(std::string(what) + ": " + error.what());
  }
}

// The text on standard input without the line end a shell pipeline adds.
std::string read_message() {
  // Two bytes of slack for that line end; past them the message is too large whatever follows.
  ReadResult input =
      read_up_to(STDIN_FILENO, kMaxMessageBytes + 2, "cannot read the message from standard input");
  std::string& text = input.bytes;
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (!input.complete || text.size() > kMaxMessageBytes) {
    throw std::runtime_error("message is larger than 1 MiB (" + std::to_string(kMaxMessageBytes) +
                             " bytes); nothing was stored");
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw std::runtime_error("message is empty; nothing was stored");
  }
  if (common::utf8::first_ill_formed(text))
    throw std::runtime_error("message is not valid UTF-8; nothing was stored");
  return std::move(text);
}

// A commit or its sync failed: the message may be in the store, and may be shown. A sender
// retries on a failure, so the answer is made true instead: the message is taken back (nothing
// was stored, status 1), or a hook has it already (stored, status 0, said on stderr). Only when
// that fails too is the answer "may have been stored" (status 3). The look and the removal are
// one transaction, so no hook takes the message in between.
void settle_unsure_delivery(Spool& spool, std::int64_t id, const Message& message,
                            const Perch& perch, const std::string& why) {
  const std::string where = perch.spool().string();
  try {
    switch (spool.retract(id, message)) {
      case Spool::Retraction::absent:
        throw std::runtime_error("cannot store the message in " + where + ": " + why +
                                 "; nothing was stored");
      case Spool::Retraction::retracted:
        spool.make_durable();
        throw std::runtime_error("cannot store the message in " + where + " durably: " + why +
                                 "; it was taken back, so nothing was stored");
      case Spool::Retraction::handed_out:
        report("the message is stored in " + where + " and a hook has it, but it may not survive " +
               "a power cut: " + why);
        return;
    }
  } catch (const MaybeStored& second) {
    throw MaybeStored("the message may have been stored in " + where + " or not: " + why +
                      "; taking it back failed too: " + second.what() +
                      "; if it was, the agent is shown it");
  } catch (const common::sqlite::Error& second) {
    throw MaybeStored("the message may have been stored in " + where + " or not: " + why +
                      "; taking it back failed too: " + second.what() +
                      "; if it was, the agent is shown it");
  }
}

void deliver_or_throw(std::string_view recipient, std::string_view sender) {
  if (!is_plain_agent_name(recipient)) {
    throw std::runtime_error(
        "invalid recipient " + json_quoted(recipient) +
        ": an agent name is one path component, without '/', control characters or a "
        "leading '.'");
  }
  if (sender.empty()) throw std::runtime_error("sender must not be empty");
  if (common::utf8::first_ill_formed(sender)) throw std::runtime_error("sender is not valid UTF-8");

  const Perch perch(vekery_directory(), recipient);
  if (!is_registered(perch)) throw std::runtime_error("no such agent: " + std::string(recipient));

  const Message message{std::string(sender), read_message(), unix_seconds_now(), {}};
  const auto give_up = std::chrono::steady_clock::now() + kDeliverPatience;
  const auto left = [&give_up] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        give_up - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  // Held through the commit and the upkeep after it, which writes too, but not the sync. The
  // spool is opened (its log and schema read) at the head of the senders' queue, before the
  // turn: hooks wait for the turn too, and a turn spent on reading is theirs to wait out.
  std::optional<WriterTurn> turn;
  std::optional<Spool> spool;
  std::int64_t id = 0;
  try {
    const auto nothing_stored = [](const std::exception& error) {
      return std::runtime_error(std::string(error.what()) + "; nothing was stored");
    };
    std::optional<SendersQueue> queued;
    try {
      queued.emplace(perch.dir(), left());
    } catch (const std::exception& error) {
      throw nothing_stored(error);
    }
    spool = Spool::open_or_create(perch.spool());
    try {
      turn.emplace(perch.dir(), left());
    } catch (const std::exception& error) {
      throw nothing_stored(error);
    }
    // The next sender opens the spool while this one writes.
    queued.reset();
    spool->connection().set_busy_timeout(static_cast<int>(left().count()));
    // The sentinel goes up under the write lock, before the commit: a hook lowers it only under
    // that lock and only when nothing is pending, so no committed message is ever left without
    // it. A sentinel that cannot be raised stores nothing.
    spool->append(
        message,
        [&perch] {
          try {
            touch(perch.has_messages());
          } catch (const std::exception& error) {
            throw std::runtime_error(
                std::string("cannot signal the agent, so nothing was stored: ") + error.what());
          }
        },
        id);
  } catch (const MaybeStored& error) {
    settle_unsure_delivery(*spool, id, message, perch,
                           std::string("its commit failed: ") + error.what());
    return;
  } catch (const common::sqlite::Error& error) {
    throw std::runtime_error("cannot store the message in " + perch.spool().string() +
                             ", so nothing was stored: " + error.what());
  }
  const std::int64_t cutoff = message.sent_at - retention_seconds();
  upkeep_without_waiting(
      *spool, "message stored; cannot remove old shown messages",
      [&spool, cutoff] { spool->remove_shown_before(cutoff, kRemovedPerDelivery); });
  try {
    // Every hook that opens the store reads the whole log, so senders keep it short. Folding it
    // right after the commit makes this message durable with the log's sync that the fold starts
    // with, so the delivery syncs twice (the log, the database) instead of four times (the log
    // and the database before the append, the log's fresh header and the commit after it). Under
    // the turn, as no other writer then adds to the log, so the fold mostly empties it.
    const bool folded = log_bytes(perch) > kFoldLogBytes && spool->fold_log();
    turn.reset();
    if (!folded) spool->make_durable();
  } catch (const MaybeStored& error) {
    const std::string why = std::string("it is committed, but its sync failed: ") + error.what();
    try {
      turn.emplace(perch.dir(), kDeliverPatience);
    } catch (const std::exception& busy) {
      throw MaybeStored("the message may have been stored in " + perch.spool().string() + ": " +
                        why + "; it cannot be taken back: " + busy.what());
    }
    settle_unsure_delivery(*spool, id, message, perch, why);
  }
}

}  // namespace

int deliver(std::string_view recipient, std::string_view sender) {
  try {
    deliver_or_throw(recipient, sender);
    return 0;
  } catch (const MaybeStored& error) {
    report(error.what());
    return kMaybeStored;
  } catch (const std::exception& error) {
    report(error.what());
    return 1;
  }
}

}  // namespace vek
