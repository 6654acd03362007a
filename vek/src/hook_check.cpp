#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "vek/clock.hpp"
#include "vek/commands.hpp"
#include "vek/diagnostics.hpp"
#include "vek/drain_steps.hpp"
#include "vek/file_lock.hpp"
#include "vek/handout_lease.hpp"
#include "vek/hook_agent.hpp"
#include "vek/inbox.hpp"
#include "vek/posix_io.hpp"
#include "vek/process_identity.hpp"
#include "vek/reply.hpp"
#include "vek/spool.hpp"

namespace vek {

namespace {

const auto warn = [](std::string_view problem) { report(problem); };

// How long a check waits for its turn among the spool's writers: to hand messages out, and to
// confirm them once its reply is out, when waiting longer saves showing them again.
constexpr std::chrono::milliseconds kHandOutPatience{5000};
constexpr std::chrono::milliseconds kConfirmPatience{15000};
constexpr int kConfirmAttempts = 3;

// Whatever stands in the sentinel's place counts, a dangling link too: a damaged sentinel must
// not strand messages.
bool sentinel_raised(const Perch& perch) {
  struct stat info {};
  return ::lstat(perch.has_messages().c_str(), &info) == 0;
}

// Decided from file metadata alone, so an idle agent costs no database open.
bool something_waits(const Perch& perch, const std::optional<Inbox>& inbox) {
  return sentinel_raised(perch) || (inbox && inbox->has_messages());
}

// The sentinel comes down only under the spool's write lock, and only when nothing is pending
// there, handed out or not: a sender raises it under that same lock before it commits, so no
// interleaving, and no kill at any point, leaves a committed message without it. It comes down
// in a transaction that changes nothing, after the shown messages were flagged in one of their
// own: a sentinel that cannot be removed then costs the next check a look, never a repeat.
std::function<void()> lowering(const Perch& perch) {
  return [&perch] {
    drain_step("lowering");
    try {
      remove_if_present(perch.has_messages());
    } catch (const std::exception& error) {
      report(std::string("cannot lower the sentinel; the shown messages stay flagged, and the "
                         "next check looks into the spool for nothing: ") +
             error.what());
      return;
    }
    drain_step("sentinel lowered");
  };
}

// Whether a failure says that the store cannot be written now (a full disk, a file size
// limit, an I/O error), as opposed to a store that is busy or damaged.
bool cannot_write(const common::sqlite::Error& error) {
  const int primary = error.code() & 0xff;
  return primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_READONLY ||
         primary == SQLITE_CANTOPEN;
}

// A sentinel without a spool gets one, for the lock.
void settle_sentinel(const Perch& perch, std::optional<Spool>& spool, std::int64_t now) {
  if (!sentinel_raised(perch)) return;
  if (!spool) spool = Spool::open_existing(perch.spool());
  if (!spool) spool = Spool::open_or_create(perch.spool());
  spool->lower_when_nothing_waits(now, lowering(perch));
}

// A host that takes the reply in time gets all of it; one that stalls does not hold the
// messages (or this process) for ever. Only async-signal-safe calls here.
void give_up_on_the_host(int) {
  static constexpr char kLine[] =
      "vek: the host did not take the reply in time; its messages stay waiting\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  ::_exit(0);
}

void write_reply_within_deadline(const std::string& reply) {
  struct sigaction action {};
  action.sa_handler = give_up_on_the_host;
  ::sigemptyset(&action.sa_mask);
  if (::sigaction(SIGALRM, &action, nullptr) != 0) common::throw_errno("cannot set a deadline");
  // The host's signal mask survives exec: with SIGALRM blocked the deadline would never come.
  // A SIGALRM already pending is the host's, not ours; it is taken off before unblocking.
  sigset_t alarm_only;
  ::sigemptyset(&alarm_only);
  ::sigaddset(&alarm_only, SIGALRM);
  sigset_t pending;
  if (::sigpending(&pending) == 0 && ::sigismember(&pending, SIGALRM) == 1) {
    const timespec no_wait{};
    ::sigtimedwait(&alarm_only, nullptr, &no_wait);
  }
  if (::sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr) != 0)
    common::throw_errno("cannot set a deadline");
  ::alarm(kReplyDeadlineSeconds);
  write_all(STDOUT_FILENO, reply, "cannot write the reply");
  ::alarm(0);
}

// Hands the spool's messages out and claims the inbox's files, each on its own: one that is
// unusable holds back nothing of the other. Nothing is locked while the reply is written; the
// messages are confirmed (flagged, removed) after it, or given back when it fails.
void drain(const Perch& perch, std::string_view event_name) {
  std::optional<Inbox> inbox;
  try {
    inbox = Inbox::open(perch);
  } catch (const std::exception& error) {
    report(std::string("skipping the inbox: ") + error.what());
  }
  if (!something_waits(perch, inbox)) return;
  const ProcessIdentity self = own_process_identity();
  const std::int64_t now = unix_seconds_now();
  const std::int64_t lease_now = boot_seconds_now();

  std::optional<Spool> spool;
  bool spool_read = false;
  bool reserved = true;
  std::vector<HandedOut> spooled;
  try {
    spool = Spool::open_existing(perch.spool());
    if (spool) {
      const WriterTurn turn(perch.dir(), kHandOutPatience);
      spooled = spool->hand_out(self, now, lease_now, warn);
    }
    spool_read = true;
  } catch (const common::sqlite::Error& error) {
    spool.reset();
    if (!cannot_write(error)) {
      report("cannot drain " + perch.spool().string() + ": " + error.what());
    } else {
      // Stored messages stay showable while nothing can be written: read, not reserved, and
      // shown again until a confirmation can be written.
      report("cannot reserve the messages of " + perch.spool().string() + " (" + error.what() +
             "); showing them unreserved, so another check may show them too");
      try {
        spooled = Spool::read_without_writing(perch.spool(), now);
        reserved = false;
      } catch (const std::exception& second) {
        report("cannot read " + perch.spool().string() + " either: " + second.what());
      }
    }
  } catch (const std::exception& error) {
    report("cannot drain " + perch.spool().string() + ": " + error.what());
    spool.reset();
  }
  std::vector<InboxFile> files;
  if (inbox) {
    try {
      files = inbox->claim(self, lease_now, warn);
    } catch (const std::exception& error) {
      report(std::string("cannot drain the inbox: ") + error.what());
    }
  }

  drain_step("handed out");

  std::vector<Message> messages;
  for (const HandedOut& handed : spooled)
    messages.push_back(handed.message);
  for (const InboxFile& file : files)
    messages.push_back(file.message);
  std::stable_sort(messages.begin(), messages.end(), [](const Message& left, const Message& right) {
    return left.sent_at < right.sent_at;
  });

  if (!messages.empty()) {
    try {
      write_reply_within_deadline(hook_reply(event_name, messages));
    } catch (const std::exception& error) {
      report(error.what());
      // Given back at once; were this to fail, they come free when this process is gone.
      if (spool && reserved && !spooled.empty()) spool->release(self);
      for (const InboxFile& file : files)
        inbox->release(file);
      return;
    }
  }
  drain_step("replied");
  // At least once: a hook killed between the reply and these lines shows its messages again.
  // A store that fails the confirmation is tried again: an error that passes (an interrupted or
  // failed write) must not show the messages twice; only one that stays makes them come again.
  // A turn that does not come is not waited for twice. The confirmation and the sentinel's
  // settling share one turn: a hook waits among the writers once after its reply, not twice.
  std::optional<WriterTurn> turn;
  if (!spooled.empty()) {
    const auto cannot_flag = [&](const std::exception& error) {
      report("cannot flag the shown messages of " + perch.spool().string() +
             " as delivered; they will be shown again: " + error.what());
      spool_read = false;
    };
    try {
      turn.emplace(perch.dir(), kConfirmPatience);
      for (int attempt = 1;; ++attempt) {
        try {
          if (!spool) spool = Spool::open_existing(perch.spool());
          if (spool) spool->confirm(spooled, now);
          break;
        } catch (const common::sqlite::Error& error) {
          if (attempt == kConfirmAttempts) throw;
        }
      }
    } catch (const std::exception& error) {
      cannot_flag(error);
    }
  }
  for (const InboxFile& file : files) {
    try {
      inbox->remove(file);
    } catch (const std::exception& error) {
      // Its claim names this process: once it is gone, the next check takes the file over.
      report(std::string(error.what()) + "; its message was shown and will be shown again by " +
             "the next check after this one");
    }
  }
  drain_step("confirmed");
  // With the spool unreadable the sentinel stays: its messages still wait.
  if (spool_read) {
    if (!turn) turn.emplace(perch.dir(), kHandOutPatience);
    settle_sentinel(perch, spool, now);
  }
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
    } catch (const common::sqlite::Error& error) {
      report("cannot drain " + perch->spool().string() + ": " + error.what());
    }
  } catch (const std::exception& error) {
    report(error.what());
  }
  return 0;
}

}  // namespace vek
