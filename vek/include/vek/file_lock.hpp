// An exclusive advisory lock on a lock file, held for the guard's lifetime. The kernel drops it
// when the process dies, so a killed vek never leaves it behind. The wait for it is bounded: a
// holder that hangs must not hang every other hook.
#pragma once

#include <chrono>
#include <filesystem>

#include "vek/posix_io.hpp"

namespace vek {

class ExclusiveFileLock {
 public:
  // Throws when the lock is not free within `patience`, or the lock file cannot be opened (it
  // is never followed through a link, nor opened blocking).
  ExclusiveFileLock(const std::filesystem::path& lock_file, std::chrono::milliseconds patience);

 private:
  UniqueFd fd_;
};

}  // namespace vek

namespace vek {

// A turn in the queue of one agent's spool writers: an exclusive flock on the perch directory,
// taken before SQLite's write lock by every vek that writes the spool. Writers then wait for each
// other in the kernel and are woken as soon as the holder is done, instead of polling SQLite's
// lock with growing sleeps, which let a stream of senders starve a hook's confirmation. A flock
// on the directory leaves SQLite's own locks on spool.db alone (closing any descriptor of that
// file would drop them). Held for the guard's lifetime; a killed holder's turn ends with it.
// The queue is for fairness only, SQLite's locks keep the spool whole: when the flock itself
// fails (an I/O error, no locks left) the writer goes on without its turn, saying so on stderr,
// rather than give up a confirmation and show its messages twice.
class WriterTurn {
 public:
  // Throws when the turn does not come within `patience`, or the directory cannot be opened (it
  // is never followed through a link).
  WriterTurn(const std::filesystem::path& directory, std::chrono::milliseconds patience);

 private:
  UniqueFd fd_;
};

// Senders' place in a queue of their own, taken before a sender opens the spool and given up
// once it has its WriterTurn: an exclusive flock on the perch's inbox directory. So only the
// sender at the head of that queue waits for the turn beside the hooks, and it opens the spool
// while the writer before it writes: a hook waits for the writer that has the turn and at most
// that one sender, not for every sender of a crowd in turn, and senders do not crowd the
// processors with their opens. Hooks, few and in a hurry (the host waits on them), wait for the
// turn alone. Like the turn it is for fairness only: without an inbox, or when the flock fails
// (said on stderr), the sender waits for the turn beside every other.
class SendersQueue {
 public:
  // Throws when the head of the queue is not reached within `patience`, or the perch cannot be
  // opened.
  SendersQueue(const std::filesystem::path& directory, std::chrono::milliseconds patience);

 private:
  UniqueFd fd_;
};

}  // namespace vek
