// Answers the trapped calls of one run (syscall_trap.hpp), on a thread of its own, by a plan
// given as data. Every trapped call is counted in the order the notifications come (from 1, over
// all the run's processes); with one process that order is the program's own, with several it is
// the order the kernel saw them in.
//
// Crash point "before N": call N is never answered; from then on no trapped call of the run is,
// so every process stays where it stopped until `on_crash_point` (or the caller) kills the group.
// Crash point "after N": call N runs; the crash point is reached at the next trapped call, held
// unanswered as above, or at the run's end when none comes. So the precision is the trapped call:
// between call N and the kill, untrapped calls (reads, closes, stores to a mapping) may run.
//
// A failed call gets the plan's errno instead of running. A sync that runs is recorded with the
// durable files, if given: fsync and fdatasync of a descriptor, sync and syncfs, msync with
// MS_SYNC, a write to an O_SYNC or O_DSYNC descriptor (recorded at the next trapped call or at
// the finish, once it has run). sync_file_range makes nothing durable.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/durable_files.hpp"
#include "common/unique_fd.hpp"

namespace common::syscall_trap {

enum class Moment { before, after };

// A run that writes without end is not named without end.
inline constexpr std::size_t max_kept_calls = 100'000;

struct CrashPoint {
  std::uint64_t index = 1;  // of the trapped call, from 1
  Moment moment = Moment::before;
};

struct FailedCall {
  std::string name;  // of the call ("fdatasync"); empty: any trapped call
  // Among the trapped calls of that name, from 1. A lock's release (fcntl F_UNLCK) is neither
  // counted nor failed: no kernel fails one for want of I/O or space.
  std::uint64_t nth = 1;
  int error = EIO;
};

struct Plan {
  std::optional<CrashPoint> crash_point;
  std::optional<FailedCall> failed_call;
  // Name every trapped call in Outcome::seen; each is then read from /proc, which costs time.
  bool keep_calls = false;
};

// One trapped call: its index in the run, the process, its name and its arguments as text.
struct Call {
  std::uint64_t index = 0;
  pid_t pid = 0;
  std::string name;
  std::string text;  // "fdatasync(3 </h/.kiv/vekery/a/spool.db-wal>)"
};

enum class CrashReached {
  no,
  before_call,    // call N was held unanswered
  after_call,     // call N ran, the next trapped call was held
  at_end_of_run,  // call N ran and no trapped call came after it
};

struct Outcome {
  std::uint64_t calls = 0;  // trapped calls counted, the held one included
  std::optional<Call> failed;
  int error_given = 0;  // the errno the failed call got
  CrashReached crash = CrashReached::no;
  std::optional<Call> crash_call;  // call N of the crash point
  std::vector<Call> seen;          // with Plan::keep_calls, the first max_kept_calls
  bool seen_cut_short = false;     // more calls came than were kept
  // What could not be done as planned (a sync not recorded, a call not answered), each with the
  // system's description. Calls are let run all the same, so the run never hangs on them.
  std::vector<std::string> errors;
};

class Supervisor {
 public:
  // `listener` from Trap::take_listener. `durable` (may be null) must outlive the supervisor;
  // `on_crash_point` runs on the supervisor's thread, with the run held, once the crash point
  // is reached: it kills the run's group.
  Supervisor(common::UniqueFd listener, Plan plan, common::DurableFiles* durable = nullptr,
             std::function<void()> on_crash_point = {});
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor();

  bool crash_point_reached() const noexcept;

  // Stops answering, closes the listener and returns what happened. Call it once the run's
  // processes are dead: a process still trapped then gets ENOSYS for its call. Call it once.
  Outcome finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace common::syscall_trap
