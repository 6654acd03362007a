#include "explore/history.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/child_process.hpp"
#include "explore/body.hpp"
#include "explore/power_supply.hpp"
#include "support/evidence/state_at_failure.hpp"
#include "support/files.hpp"
#include "support/fixture_error.hpp"
#include "support/launch.hpp"
#include "support/perch.hpp"
#include "support/product.hpp"
#include "support/sandbox.hpp"

namespace explore {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

microseconds since(Clock::time_point origin) {
  return std::chrono::duration_cast<microseconds>(Clock::now() - origin);
}

class HistoryRunner {
 public:
  HistoryRunner(const Plan& plan, const HistorySettings& settings, const fs::path& home,
                PowerSupply& power)
      : plan_(plan), settings_(settings), home_(home), power_(power), origin_(Clock::now()) {}

  RunRecord run(const Operation& op, Phase phase) const {
    // Started only while the power is on; what this run does is durable only once synced.
    PowerSupply::Run power = power_.start_run();
    RunRecord record;
    record.phase = phase;
    record.command = op.command;
    record.agent = op.agent;
    record.message = op.message;
    record.planned = op;
    common::child_process::Command command = support::product_command(home_);
    command.executable = settings_.product;
    std::string input;
    if (op.command == Command::deliver) {
      command.args = {"deliver", agent_name(op.agent), std::string(sender_name)};
      input = message_body(plan_.seed, op.message) + "\n";
    } else {
      command.args = {std::string(command_name(op.command))};
      command.env_overrides.emplace_back("VEK_SESSION_ID", session_id(op.agent));
      input = op.command == Command::hook_check ? support::hook_check_input(session_id(op.agent))
                                                : support::hook_idle_input(session_id(op.agent));
    }
    support::Launch launch;
    launch.command = std::move(command);
    launch.input = std::move(input);
    launch.home = home_;
    launch.bound = settings_.bound;
    bool bound_cut = false;
    if (settings_.deadline) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(*settings_.deadline - Clock::now());
      if (left <= milliseconds::zero()) {
        record.ending = Ending::cut_short;
        record.start = record.end = since(origin_);
        return record;
      }
      if (left < launch.bound) {
        launch.bound = left;
        bound_cut = true;
      }
    }
    launch.capture_limit = settings_.output_limit;
    // Runs overlap in the one home: what a listing around one shows may be another's work too.
    launch.list_home_changes = settings_.list_home_changes;
    launch.program = "hook_chain_explore";
    if (op.input_pieces > 1) {
      launch.input_pieces = op.input_pieces;
      launch.piece_gap = microseconds(op.piece_gap_us);
    }
    switch (op.fault) {
      case Fault::kill:
        launch.faults.kill_at = microseconds(op.fault_at_us);
        break;
      case Fault::pause:
        launch.faults.pause_at = microseconds(op.fault_at_us);
        launch.faults.pause_for = microseconds(op.fault_length_us);
        break;
      case Fault::stall:
        launch.faults.read_late = microseconds(op.fault_length_us);
        break;
      case Fault::none:
        break;
    }
    switch (op.call_fault) {
      case CallFault::crash_before:
      case CallFault::crash_after:
        launch.faults.crash_point = common::syscall_trap::CrashPoint{
            static_cast<std::uint64_t>(op.call), op.call_fault == CallFault::crash_before
                                                     ? common::syscall_trap::Moment::before
                                                     : common::syscall_trap::Moment::after};
        break;
      case CallFault::fail:
        launch.faults.failed_call = common::syscall_trap::FailedCall{
            op.call_name, static_cast<std::uint64_t>(op.call), op.call_error};
        break;
      case CallFault::power_cut:
        launch.faults.crash_point = common::syscall_trap::CrashPoint{
            static_cast<std::uint64_t>(op.call), common::syscall_trap::Moment::after};
        launch.at_crash_point = [&] { power_.cut(power); };
        break;
      case CallFault::none:
        break;
    }
    if (settings_.name_calls_of && phase == Phase::history &&
        &op == &plan_.operations.at(*settings_.name_calls_of)) {
      launch.faults.name_calls = true;
    }
    launch.running_groups = &power_.groups();
    if (phase == Phase::history) launch.durable_files = power.durable_files();
    record.start = since(origin_);
    support::Launched launched = support::launch_product(launch);
    if (op.call_fault == CallFault::power_cut) {
      // The cut comes right after the call, or at the run's end when no trapped call followed;
      // the trap, which alone starts it, says which.
      if (launched.trapped && launched.trapped->crash != common::syscall_trap::CrashReached::no) {
        PowerCutRecord cut;
        if (launched.trapped) cut.call = launched.trapped->crash_call;
        PowerSupply::CutEnd end = power_.complete_cut(power);
        cut.set_back = std::move(end.set_back);
        // When the power came back, not when this thread saw it: a run started in between would
        // read as before the cut, and a message it showed again as repeated on one side of it.
        cut.at = std::chrono::duration_cast<microseconds>(end.power_back - origin_);
        const std::lock_guard lock(cut_mutex_);
        cut_ = std::move(cut);
      }
    } else if (power.met_the_cut() && launched.signal == SIGKILL) {
      record.cut_by_power = true;
      launched.killed = true;
    }
    record.paused = launched.paused;
    record.stalled = launched.stalled;
    record.stall_held = launched.stall_held;
    record.life = launched.life;
    if (launched.killed || launched.crashed) record.ending = Ending::killed;
    record.crashed = launched.crashed;
    if (launched.trapped) {
      if (launched.crashed || op.call_fault == CallFault::power_cut) {
        record.crash_call = launched.trapped->crash_call;
      }
      for (const common::syscall_trap::Call& call : launched.trapped->seen)
        record.call_names.push_back(call.name);
      record.failed_call = launched.trapped->failed;
      record.error_given = launched.trapped->error_given;
      // What the trap could not do as planned makes the run's verdict unsound.
      if (!launched.trapped->errors.empty()) {
        throw std::runtime_error("trapping the calls of " + std::string(command_name(op.command)) +
                                 ": " + launched.trapped->errors.front());
      }
    }
    const bool at_bound = launched.timed_out || launched.failed ||
                          launched.record.ending.kind == support::RunEnding::Kind::output_held;
    if (launched.failed == common::child_process::Error::Stage::spawn) {
      record.ending = Ending::not_started;
    } else if (bound_cut && at_bound) {
      // Whatever stopped it at a bound cut to the exploration's end says nothing of the product.
      record.ending = Ending::cut_short;
    } else if (launched.record.ending.kind == support::RunEnding::Kind::output_held) {
      record.ending = Ending::output_held;
    } else if (launched.timed_out) {
      record.ending = Ending::hung;
    } else if (launched.failed) {
      throw std::runtime_error("following " + std::string(command_name(op.command)) + ": " +
                               launched.failure);
    }
    record.transcript = std::move(launched.record);
    record.stdout_bytes = std::move(launched.stdout_bytes);
    record.stdout_dropped = launched.stdout_dropped;
    record.end = since(origin_);
    return record;
  }

  // The plan's runs, each taken up by the next free worker; a burst (a run and those planned
  // to start with it) is taken up whole, its runs started together. Past max_live_runs product
  // runs at once, a run waits for one to end.
  std::vector<RunRecord> run_plan() const {
    std::vector<RunRecord> records(plan_.operations.size());
    std::vector<std::pair<std::size_t, std::size_t>> units;  // [first, last) of each
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (plan_.operations[i].with_previous && !units.empty()) {
        units.back().second = i + 1;
      } else {
        units.emplace_back(i, i + 1);
      }
    }
    std::counting_semaphore<max_live_runs> live(max_live_runs);
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto run_one = [&](std::size_t i) {
      try {
        const Operation& op = plan_.operations[i];
        const Clock::time_point wake = Clock::now() + milliseconds(op.delay_ms);
        std::this_thread::sleep_until(settings_.deadline ? std::min(wake, *settings_.deadline)
                                                         : wake);
        live.acquire();
        const std::unique_ptr<decltype(live), void (*)(decltype(live)*)> slot(
            &live, [](decltype(live)* held) { held->release(); });
        records[i] = run(op, Phase::history);
      } catch (...) {
        const std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        next = units.size();
      }
    };
    const auto work = [&] {
      for (std::size_t unit = next++; unit < units.size(); unit = next++) {
        const auto [first, last] = units[unit];
        if (last - first == 1) {
          run_one(first);
          continue;
        }
        std::vector<std::jthread> burst;
        for (std::size_t i = first; i < last; ++i)
          burst.emplace_back(run_one, i);
      }
    };
    {
      std::vector<std::jthread> workers;
      const std::size_t count = std::min<std::size_t>(
          static_cast<std::size_t>(std::max(1, plan_.concurrency)), units.size());
      for (std::size_t i = 0; i < count; ++i)
        workers.emplace_back(work);
    }
    if (failure) std::rethrow_exception(failure);
    return records;
  }

  // The power cut, once the plan's runs have ended, if one came.
  std::optional<PowerCutRecord> power_cut() const {
    const std::lock_guard lock(cut_mutex_);
    return cut_;
  }

 private:
  const Plan& plan_;
  const HistorySettings& settings_;
  const fs::path& home_;
  PowerSupply& power_;
  Clock::time_point origin_;
  mutable std::mutex cut_mutex_;
  mutable std::optional<PowerCutRecord> cut_;
};

bool plans_a_power_cut(const Plan& plan) {
  return std::any_of(plan.operations.begin(), plan.operations.end(),
                     [](const Operation& op) { return op.call_fault == CallFault::power_cut; });
}

void set_up_failed(const support::FixtureError& failure) {
  throw std::runtime_error("cannot lay out a sandbox home: " + failure.message());
}

void throw_if_not_started(const RunRecord& record) {
  if (record.ending == Ending::not_started) {
    throw std::runtime_error("cannot start " + record.transcript.executable + ": " +
                             record.transcript.ending.start_error);
  }
}

}  // namespace

int RunRecord::exit_status() const {
  return transcript.ending.kind == support::RunEnding::Kind::exited ? transcript.ending.exit_status
                                                                    : -1;
}

HistoryOutcome run_history(const Plan& plan, const HistorySettings& settings) {
  std::optional<support::SandboxHome> home;
  try {
    home.emplace(support::setup_sandbox_home());
    for (int agent = 0; agent < plan.agents; ++agent)
      support::register_agent(home->path(), agent_name(agent), session_id(agent));
  } catch (const support::FixtureError& failure) {
    set_up_failed(failure);
  }
  const fs::path kiv = home->path() / ".kiv" / "vekery";
  std::optional<PowerSupply> power;
  try {
    power.emplace(home->path(), plans_a_power_cut(plan));
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("cannot keep the durable copies for a power cut: ") +
                             error.what());
  }
  const HistoryRunner runner(plan, settings, home->path(), *power);

  HistoryOutcome outcome;
  outcome.runs = runner.run_plan();
  // The drain's runs are after any cut: their syncs need no record.
  power->no_more_cuts();
  outcome.power_cut = runner.power_cut();
  if (outcome.power_cut) {
    for (std::size_t i = 0; i < plan.operations.size(); ++i)
      if (plan.operations[i].call_fault == CallFault::power_cut) outcome.power_cut->run = i;
  }
  std::set<std::string, std::less<>> seen;
  for (const RunRecord& record : outcome.runs) {
    throw_if_not_started(record);
    if (record.ending == Ending::cut_short) outcome.cut_short = true;
    if ((record.ending == Ending::killed && !record.crashed && !record.cut_by_power) ||
        record.paused) {
      outcome.anything_killed_or_paused = true;
    }
    for (const std::string_view body : shown_bodies(record.output()))
      seen.emplace(body);
  }

  // Quiescence reached: every run has ended. The sentinels as they stand, then the drain of each
  // agent, unless the time is up. A marker made unreadable, or where no marker can be, is no
  // answer a host could act on: it is judged, with the system's reason, and read as absent.
  const auto marker_present = [&outcome](const fs::path& marker) {
    try {
      return support::entry_present(marker);
    } catch (const std::system_error& error) {
      // The drain reads the sentinel every 100 ms while it waits out a lease: one entry for each
      // reason, not one for each look.
      std::vector<std::string>& unreadable = outcome.unreadable_markers;
      if (std::find(unreadable.begin(), unreadable.end(), error.what()) == unreadable.end())
        unreadable.emplace_back(error.what());
      return false;
    }
  };
  for (int agent = 0; agent < plan.agents; ++agent)
    outcome.has_messages_at_quiescence.push_back(
        marker_present(kiv / agent_name(agent) / ".has-messages"));
  for (int agent = 0; agent < plan.agents && !outcome.cut_short; ++agent) {
    const fs::path perch = kiv / agent_name(agent);
    const auto drain_run = [&](Command command) -> const RunRecord& {
      Operation op;
      op.command = command;
      op.agent = agent;
      outcome.runs.push_back(runner.run(op, Phase::drain));
      throw_if_not_started(outcome.runs.back());
      if (outcome.runs.back().ending == Ending::cut_short) outcome.cut_short = true;
      return outcome.runs.back();
    };
    // Messages to this agent not shown yet: all of them, and those whose deliver exited 0.
    const auto unshown = [&](bool only_stored) {
      std::size_t count = 0;
      for (std::size_t i = 0; i < plan.operations.size(); ++i) {
        const Operation& op = plan.operations[i];
        if (op.command != Command::deliver || op.agent != agent) continue;
        const RunRecord& sent = outcome.runs[i];
        if (only_stored && (sent.ending != Ending::completed || sent.exit_status() != 0)) continue;
        if (!seen.contains(message_body(plan.seed, op.message))) ++count;
      }
      return count;
    };
    // Checks until one shows nothing new: a product may hand out as few as one message per
    // check, so as many rounds as messages wait, and one more.
    const auto check_until_nothing_new = [&] {
      for (std::size_t round = 0, rounds = unshown(false) + 1; round < rounds && !outcome.cut_short;
           ++round) {
        bool anything_new = false;
        for (const std::string_view body : shown_bodies(drain_run(Command::hook_check).output()))
          anything_new = seen.emplace(body).second || anything_new;
        if (!anything_new) break;
      }
    };
    check_until_nothing_new();
    // A killed hook's reservation may come back only once its lease has run out: while a message
    // that was stored is unshown, or the sentinel says one waits, checks go on for the grace.
    const Clock::time_point grace_end = Clock::now() + settings.lease_grace;
    while (!outcome.cut_short && Clock::now() < grace_end &&
           (unshown(true) > 0 || marker_present(perch / ".has-messages"))) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(lease_check_interval, grace_end - Clock::now()));
      check_until_nothing_new();
    }
    DrainMarkers markers;
    if (!outcome.cut_short) drain_run(Command::hook_idle);
    markers.idle_ready_after_idle = marker_present(perch / ".idle-ready");
    if (!outcome.cut_short) drain_run(Command::hook_check);
    markers.idle_ready_after_check = marker_present(perch / ".idle-ready");
    markers.has_messages_after_check = marker_present(perch / ".has-messages");
    outcome.markers.push_back(markers);
  }

  const bool keep = settings.keep_home_if && settings.keep_home_if(outcome);
  if (settings.describe_end_state)
    outcome.end_state = support::describe_state_at_failure(home->path(), keep);
  if (keep) outcome.kept_home = home->keep();
  return outcome;
}

}  // namespace explore
