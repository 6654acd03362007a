// Starting the product: the one path by which the suite's runner and the explorer run it.
//
// Every run gets the same policy:
// - a session of its own (so a process group of its own and no controlling terminal: it can
//   neither write to the caller's terminal nor take its foreground), descriptors 0-2 only,
//   default signal dispositions and an empty signal mask;
// - the working directory `.hook-chain-cwd` in the sandbox home (made on first use, never entered
//   through a link), never the caller's: what the product leaves there shows among the home's
//   changes, or in the home's state;
// - no VEK_* variable of the caller's (the command's own overrides are the product's whole
//   VEK_* environment);
// - the caller is the reaper of orphans among its descendants; once the run has ended, what it
//   left running (in its session, or started during the run outside it) is killed with what it
//   started (through pidfds where the kernel has them), reaped, and named in the record and in a
//   line on standard error;
// - every wait is bounded by the run's bound, reaping included: a tracer (ptrace) that holds the
//   ended product is killed and named, and the run fails;
// - while it runs, the interruption registry knows its group, so SIGINT or SIGTERM kills it.
//
// Faults come as data: a kill at a time after the start, a pause (SIGSTOP of the whole group)
// at a time and for a length, and a host that reads the output late; the outputs are read while
// the launch waits for a kill or a pause, so only the late read holds a writer back; and, below the
// process, at the calls that change files or make them durable (syscall_trap.hpp): the whole group
// killed right before or right after its Nth trapped call, or the Nth trapped call of a name failed
// with an errno. Those are named by a call's index, not a moment, so they recur on every run.
// A run may also have its syncs recorded for a model of power cuts (durable_files.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/child_process.hpp"
#include "common/durable_files.hpp"
#include "common/syscall_supervisor.hpp"
#include "support/evidence/run_transcript.hpp"
#include "support/running_groups.hpp"

namespace support {

// The entry in the sandbox home that products run in.
inline constexpr std::string_view product_working_directory = ".hook-chain-cwd";

struct RunFaults {
  // SIGKILL to the run's group this long after its start, unless it ended by then.
  std::optional<std::chrono::microseconds> kill_at;
  // SIGSTOP to the run's group this long after its start, unless it ended by then; SIGCONT
  // `pause_for` later.
  std::optional<std::chrono::microseconds> pause_at;
  std::chrono::microseconds pause_for{};
  // The output is first read this long after the input was written (a stalled host): a reply
  // larger than the pipe holds keeps its writer waiting.
  std::chrono::microseconds read_late{};
  // The run's group SIGKILLed right before, or right after, its Nth trapped call.
  std::optional<common::syscall_trap::CrashPoint> crash_point;
  // The Nth trapped call of a name gets this errno instead of running.
  std::optional<common::syscall_trap::FailedCall> failed_call;

  // Every trapped call named, in order, in the outcome (each read from /proc: slower).
  bool name_calls = false;

  bool traps_calls() const {
    return crash_point.has_value() || failed_call.has_value() || name_calls;
  }
};

struct Launch {
  common::child_process::Command command;  // from product_command; args[0] is the subcommand
  std::string input;
  // The input written in this many pieces of about equal size, `piece_gap` apart from the start,
  // as a host or a pipeline may hand it over; 1: in one write.
  int input_pieces = 1;
  std::chrono::microseconds piece_gap{};
  std::filesystem::path home;  // the sandbox home it runs in
  std::chrono::milliseconds bound{30'000};
  std::size_t capture_limit =
      common::child_process::default_capture_limit;  // bytes kept per stream
  RunFaults faults;
  // Off where runs overlap in one home: a listing around one run would hold the others' work.
  bool list_home_changes = true;
  std::string_view program = "hook_chain";  // names the caller in its lines on standard error
  // The runs of one home that a power cut kills together: the run's group is known there while
  // it runs.
  RunningGroups* running_groups = nullptr;
  // Given: the run is trapped from its start and each sync it makes is recorded there, so a
  // power cut can set the home back to what a disk would hold.
  common::DurableFiles* durable_files = nullptr;
  // Runs on the trap's thread once the crash point is reached and the run's group is killed
  // (a power cut kills the other runs there, at once).
  std::function<void()> at_crash_point;
};

struct Launched {
  // The transcript's record, however the run ended; its streams are compacted for display.
  ProductRunRecord record;
  // The whole output as captured (up to the capture limit), for whatever judges it.
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::size_t stdout_dropped = 0;
  std::size_t stderr_dropped = 0;
  int exit_code = -1;    // -1 unless it exited
  int signal = 0;        // the signal that ended it, else 0
  bool killed = false;   // by the kill fault, before it ended on its own
  bool paused = false;   // held stopped by the pause fault
  bool stalled = false;  // its output read late
  // Still running when the late reader began to read: the stall held it (a full pipe, or work
  // not done yet), rather than finding it ended.
  bool stall_held = false;
  bool crashed = false;  // killed at its crash point (a run that ended first was not)
  // From its start, as the faults at moments count it, to its end being seen: what a fault at a
  // moment has to land within.
  std::chrono::microseconds life{};
  // What the trap saw of a run with a crash point or a failed call: the calls counted, the call
  // failed and the errno given, the crash point's call, each as text.
  std::optional<common::syscall_trap::Outcome> trapped;
  // A run that could not be started, fed or followed to its end: the stage and the description
  // (the system's own, or the time-out's, or the tracer's, named). Nothing for a run that ended.
  std::optional<common::child_process::Error::Stage> failed;
  bool timed_out = false;  // the failure was the bound (recognised by its type)
  std::string failure;
};

// Runs the product once as above. Never throws for the run's own failures (those are in
// `failed`; a run with faults at its calls where this kernel or container cannot trap them fails
// at its start, stage spawn, saying why); std::bad_alloc and the like go on.
Launched launch_product(const Launch& launch);

}  // namespace support
