// One history, run for real: a fresh sandbox home with the plan's agents registered as the suite
// registers them, the plan's runs started at its concurrency with their faults, then quiescence
// and the drain. What it returns is all the judgement reads.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/durable_files.hpp"
#include "common/syscall_supervisor.hpp"
#include "explore/plan.hpp"
#include "support/evidence/run_transcript.hpp"

namespace explore {

enum class Phase { history, drain };

// How a run ended, as the judgement sees it.
enum class Ending {
  completed,    // on its own, neither killed nor held stopped at its end
  killed,       // by the explorer, as planned: at a moment, or at its crash point
  hung,         // still going at the bound while not held stopped; killed there
  output_held,  // ended, but a process it left held its output open to the bound
  not_started,  // the product could not be started: a set-up error, not a verdict
  // Not started, or killed, because the exploration's time was up: no verdict of any kind.
  cut_short,
};

struct RunRecord {
  Phase phase = Phase::history;
  Command command = Command::hook_check;
  int agent = 0;
  int message = 0;    // deliver
  Operation planned;  // as the plan has it, faults included
  Ending ending = Ending::completed;
  bool paused = false;      // held stopped for a while
  bool stalled = false;     // its output read late
  bool stall_held = false;  // still running when its late reader began to read
  // Its fault at a call, as the trap met it: the crash point's call (killed there when
  // `crashed`), or the call that failed and the error it was given.
  bool crashed = false;
  std::optional<common::syscall_trap::Call> crash_call;
  // With HistorySettings::name_calls_of this run: its trapped calls' names, in order.
  std::vector<std::string> call_names;
  // Killed by the history's power cut, with every run under way (the run that reached it is not
  // counted: it `crashed` at its call).
  bool cut_by_power = false;
  std::optional<common::syscall_trap::Call> failed_call;
  int error_given = 0;
  std::chrono::microseconds life{};   // of a run that ended on its own: from its start to its end
  std::chrono::microseconds start{};  // since the history began
  std::chrono::microseconds end{};
  support::ProductRunRecord transcript;  // command, input, ending, output compacted for display
  // Standard output as captured, whole up to the output limit: what the judgement reads.
  std::string stdout_bytes;
  std::size_t stdout_dropped = 0;  // bytes past the output limit, not kept

  int exit_status() const;  // -1 unless it exited
  const std::string& output() const { return stdout_bytes; }
  bool past_output_limit() const { return stdout_dropped > 0; }
};

// The markers of one agent's perch, as the drain ends.
struct DrainMarkers {
  bool has_messages_after_check = false;  // .has-messages after the final hook-check
  bool idle_ready_after_idle = false;     // .idle-ready after the final hook-idle
  bool idle_ready_after_check = false;    // .idle-ready after the final hook-check
};

// The history's power cut, as it came.
struct PowerCutRecord {
  std::size_t run = 0;  // the run at whose call it came, by its index in the outcome's runs
  std::optional<common::syscall_trap::Call> call;  // the call it came right after
  // Since the history began, when the power came back: every run that starts at or after it
  // started after the cut.
  std::chrono::microseconds at{};
  std::vector<common::SetBack> set_back;  // each file whose content it changed
};

struct HistoryOutcome {
  std::vector<RunRecord> runs;        // the plan's, in plan order, then the drain's in order
  std::vector<DrainMarkers> markers;  // per agent
  // Per agent: .has-messages present once every run of the plan had ended, before the drain.
  std::vector<bool> has_messages_at_quiescence;
  // A marker the drain could not tell present or absent (a perch made unreadable, a loop of
  // links): the path and the system's description, each read as absent as well.
  std::vector<std::string> unreadable_markers;
  bool anything_killed_or_paused = false;  // at a moment (a crash point is not counted)
  std::optional<PowerCutRecord> power_cut;
  // The exploration's time ran out before the drain was over: the outcome is not judged.
  bool cut_short = false;
  std::string end_state;  // the home as the drain left it (the suite's evidence)
  std::optional<std::filesystem::path> kept_home;
};

// The bound on one run: past it, a run not held stopped counts as hung.
inline constexpr std::chrono::seconds run_bound{30};

// How often the drain checks again while it waits out a lease.
inline constexpr std::chrono::milliseconds lease_check_interval{100};
// The drain's wait for a lease to run out, by default: a product that frees a killed hook's
// reservation within it is not blamed for the wait.
inline constexpr std::chrono::milliseconds default_lease_grace{3000};

struct HistorySettings {
  std::filesystem::path product;
  std::chrono::milliseconds bound = run_bound;        // lowered only by the explorer's own tests
  std::size_t output_limit = std::size_t{256} << 10;  // bytes kept per stream and run
  bool describe_end_state = false;                    // read the home as it ends (for a report)
  // List the home around each run (for a report): what changed while it ran, its own work and
  // that of any run beside it.
  bool list_home_changes = false;
  // How long the drain goes on checking while a stored message is unshown or the sentinel is up.
  std::chrono::milliseconds lease_grace = default_lease_grace;
  // When the exploration's time is up: no run starts after it, and a run still going then is
  // killed there (its bound is cut to it) and the history is cut short.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The plan's run (by index) whose trapped calls are named in its record (a sweep counts them).
  std::optional<std::size_t> name_calls_of;
  // Asked once the drain is over: true leaves the home in place (it is the one reported).
  std::function<bool(const HistoryOutcome&)> keep_home_if;
};

// Product runs of one history under way at once, at most: bursts beside the workers' runs.
inline constexpr std::ptrdiff_t max_live_runs = 64;

// Throws std::runtime_error for a set-up error: the home cannot be made, or the product cannot
// be started ("cannot start PRODUCT: <the system's description>").
HistoryOutcome run_history(const Plan& plan, const HistorySettings& settings);

}  // namespace explore
