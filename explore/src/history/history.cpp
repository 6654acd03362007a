/*
 * Runs one plan against the real product and collects what happened. run_history lays out the home
 * and registers the agents, then HistoryRunner lets worker threads take operations from a shared
 * counter until none are left. Only after all workers have joined are the agents drained, one run
 * at a time. The bodies seen so far are shared by both stages, so the drain can tell when a check
 * shows nothing new. Set-up errors leave as exceptions; kills, hangs and exits are recorded as
 * results.
 */
#include "history.hpp"

#include <signal.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "body.hpp"
#include "common/child_process.hpp"
#include "harness/check.hpp"
#include "interruption.hpp"
#include "perch.hpp"
#include "product.hpp"
#include "sandbox.hpp"
#include "state_at_failure.hpp"

namespace explore {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a killed run wrote before it died is still in its pipes; this long at most is spent
// reading it (a process that left the group may hold them open).
constexpr milliseconds kill_drain_limit{1000};

std::chrono::microseconds since(Clock::time_point origin) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin);
}

// The run's transcript ending, as the suite's transcripts show it.
void record_ending(hook_chain::ProductRunRecord& transcript, child_process::Result result) {
  transcript.wall_time = result.wall_time;
  if (result.signal != 0) {
    transcript.ending.kind = hook_chain::RunEnding::Kind::signalled;
    transcript.ending.signal = result.signal;
  } else {
    transcript.ending.kind = hook_chain::RunEnding::Kind::exited;
    transcript.ending.exit_status = result.exit_code;
  }
  transcript.standard_output = {std::move(result.stdout_bytes), result.stdout_dropped, 0};
  transcript.standard_error = {std::move(result.stderr_bytes), result.stderr_dropped, 0};
}

// Holds the run's whole group stopped for `length`, then lets it go on.
void pause_group(pid_t group, milliseconds length) {
  ::kill(-group, SIGSTOP);
  // The sleep blocks the calling worker, so a paused run keeps its place in the concurrency.
  std::this_thread::sleep_for(length);
  ::kill(-group, SIGCONT);
}

// Keeps references to the plan, the settings and the home path, so all three must outlive it. Its
// methods are const and keep their state in locals, which lets several workers call run() at once.
// The origin is fixed at construction, so times from the plan and from the drain are on one scale.
class HistoryRunner {
 public:
  HistoryRunner(const Plan& plan, const HistorySettings& settings, const fs::path& home)
      : plan_(plan), settings_(settings), home_(home), origin_(Clock::now()) {}

  RunRecord run(const Operation& op, Phase phase) const {
    RunRecord record;
    record.phase = phase;
    record.command = op.command;
    record.agent = op.agent;
    record.message = op.message;
    record.planned = op;
    child_process::Command command = hook_chain::product_command(home_);
    // The settings decide which product is started; the rest of the prepared command stays.
    command.executable = settings_.product;
    std::string input;
    // A delivery names its agent in the arguments and reads the body from standard input. A hook
    // is told its agent by the session id, given both in the environment and in its input.
    if (op.command == Command::deliver) {
      command.args = {"deliver", agent_name(op.agent), std::string(sender_name)};
      input = message_body(plan_.seed, op.message) + "\n";
    } else {
      command.args = {std::string(command_name(op.command))};
      command.env_overrides.emplace_back("VEK_SESSION_ID", session_id(op.agent));
      input = op.command == Command::hook_check ? hook_chain::hook_check_input(session_id(op.agent))
                                                : hook_chain::hook_idle_input(session_id(op.agent));
    }
    // Filled in before the start, so a run that could not be started still shows its command and
    // input.
    hook_chain::ProductRunRecord& transcript = record.transcript;
    transcript.executable = command.executable.string();
    transcript.arguments = command.args;
    transcript.environment.assign(command.env_overrides.begin(), command.env_overrides.end());
    transcript.input = input;

    // Declared outside the try block so that it outlives the child that is given its address.
    hook_chain::interruption::ProcessGroupRecord interruption_record;
    child_process::Options options;
    options.capture_limit = settings_.output_limit;
    options.observer = &interruption_record;
    record.start = since(origin_);
    try {
      child_process::Child child(command, options);
      // The input is written and closed before any fault timing begins, so fault_at_ms counts from
      // here and not from record.start.
      child.write_input(input, run_bound);
      child.close_input();
      child_process::Result result;
      switch (op.fault) {
        case Fault::kill:
          // A run that ends before the planned moment is not killed: it is finished normally and
          // its ending stays completed. With a kill at 50 ms, a run of 20 ms counts as completed.
          if (child.wait_for_exit(milliseconds(op.fault_at_ms))) {
            result = child.finish("", run_bound);
          } else {
            result = child.kill_drain_and_reap(kill_drain_limit);
            record.ending = Ending::killed;
          }
          break;
        case Fault::pause:
          // As with a kill, the pause is applied, and recorded, only if the run is still going at
          // the planned moment. The child's pid serves as the group id.
          if (!child.wait_for_exit(milliseconds(op.fault_at_ms))) {
            pause_group(child.pid(), milliseconds(op.fault_ms));
            record.paused = true;
          }
          result = child.finish("", run_bound);
          break;
        case Fault::stall:
          // finish() is called only after the sleep. The flag is set even if the child ended in
          // the meantime.
          std::this_thread::sleep_for(milliseconds(op.fault_ms));
          record.stalled = true;
          result = child.finish("", run_bound);
          break;
        case Fault::none:
          result = child.finish("", run_bound);
          break;
      }
      record_ending(transcript, std::move(result));
    } catch (const child_process::Error& error) {
      // Sorts the errors into results and real failures. A failed start and a timeout become
      // endings of this run; everything else is thrown on with the command's name. The timeout is
      // recognised by the start of its message, so this test depends on that wording.
      if (error.stage() == child_process::Error::Stage::spawn) {
        record.ending = Ending::not_started;
        transcript.ending.kind = hook_chain::RunEnding::Kind::not_started;
        transcript.ending.start_error = error.what();
      } else if (std::string_view(error.what()).starts_with("timed out")) {
        record.ending = Ending::hung;
        transcript.ending.kind = hook_chain::RunEnding::Kind::timed_out;
        transcript.ending.time_bound = run_bound;
      } else {
        throw std::runtime_error("following " + std::string(command_name(op.command)) + ": " +
                                 error.what());
      }
    }
    // Reached after a recorded error too, so hung and unstarted runs also have an end time.
    record.end = since(origin_);
    hook_chain::compact_stream(transcript.standard_output);
    hook_chain::compact_stream(transcript.standard_error);
    return record;
  }

  // The plan's runs, each taken up by the next free worker.
  std::vector<RunRecord> run_plan() const {
    // Sized in advance: each worker writes only the slots it took, so no lock is needed, and the
    // results stay in plan order whatever order the runs end in.
    std::vector<RunRecord> records(plan_.operations.size());
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto work = [&] {
      for (std::size_t i = next++; i < records.size(); i = next++) {
        try {
          const Operation& op = plan_.operations[i];
          // The delay begins once a worker has taken the operation and occupies that worker
          // meanwhile.
          std::this_thread::sleep_for(milliseconds(op.delay_ms));
          records[i] = run(op, Phase::history);
        } catch (...) {
          // An exception that left a thread would end the program, so the first one is kept for
          // the caller. Moving the counter to the end stops further operations from being taken;
          // runs already under way still finish.
          const std::lock_guard lock(failure_mutex);
          if (!failure) failure = std::current_exception();
          next = records.size();
        }
      }
    };
    {
      // The threads join as this block closes, which is why failure and records can be read
      // afterwards without the lock.
      std::vector<std::jthread> workers;
      // At least one worker and no more than there are operations: a concurrency of 0 gives one, 4
      // with two operations gives two, and an empty plan starts none.
      const std::size_t count = std::min<std::size_t>(
          static_cast<std::size_t>(std::max(1, settings_.concurrency)), records.size());
      for (std::size_t i = 0; i < count; ++i)
        workers.emplace_back(work);
    }
    if (failure) std::rethrow_exception(failure);
    return records;
  }

 private:
  const Plan& plan_;
  const HistorySettings& settings_;
  const fs::path& home_;
  Clock::time_point origin_;
};

// A file system error counts as absent instead of throwing.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

void set_up_failed(const harness::Failure& failure) {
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
  return transcript.ending.kind == hook_chain::RunEnding::Kind::exited
             ? transcript.ending.exit_status
             : -1;
}

HistoryOutcome run_history(const Plan& plan, const HistorySettings& settings) {
  // Optional so that it can be filled inside the try block and still live to the end of the
  // function.
  std::optional<hook_chain::SandboxHome> home;
  try {
    home.emplace(hook_chain::setup_sandbox_home());
    for (int agent = 0; agent < plan.agents; ++agent)
      hook_chain::register_agent(home->path(), agent_name(agent), session_id(agent));
  } catch (const harness::Failure& failure) {
    set_up_failed(failure);
  }
  const fs::path kiv = home->path() / ".kiv" / "vekery";
  const HistoryRunner runner(plan, settings, home->path());

  HistoryOutcome outcome;
  outcome.runs = runner.run_plan();
  std::set<std::string, std::less<>> seen;
  for (const RunRecord& record : outcome.runs) {
    throw_if_not_started(record);
    if (record.ending == Ending::killed || record.paused) outcome.anything_killed_or_paused = true;
    for (const std::string_view body : shown_bodies(record.output()))
      seen.emplace(body);
  }

  // Quiescence reached: every run has ended. Now drain each agent.
  for (int agent = 0; agent < plan.agents; ++agent) {
    // The reference points into outcome.runs, and the next drain run may move that vector's
    // elements, so it must be used before then.
    const auto drain_run = [&](Command command) -> const RunRecord& {
      Operation op;
      op.command = command;
      op.agent = agent;
      outcome.runs.push_back(runner.run(op, Phase::drain));
      throw_if_not_started(outcome.runs.back());
      return outcome.runs.back();
    };
    for (int round = 0; round < drain_rounds; ++round) {
      // Each body goes into the set even after a new one was found, since the insertion stands
      // before the ||. If the first check shows two new bodies and the second none, the loop ends
      // after two rounds.
      bool anything_new = false;
      for (const std::string_view body : shown_bodies(drain_run(Command::hook_check).output()))
        anything_new = seen.emplace(body).second || anything_new;
      if (!anything_new) break;
    }
    const fs::path perch = kiv / agent_name(agent);
    DrainMarkers markers;
    // The order matters: each marker is read straight after the run whose effect it records,
    // before the next run can change it.
    drain_run(Command::hook_idle);
    markers.idle_ready_after_idle = present(perch / ".idle-ready");
    drain_run(Command::hook_check);
    markers.idle_ready_after_check = present(perch / ".idle-ready");
    markers.has_messages_after_check = present(perch / ".has-messages");
    outcome.markers.push_back(markers);
  }

  // Asked when runs and markers are complete but before the end state is described, so the
  // callback sees end_state empty. Without a callback the home is not kept.
  const bool keep = settings.keep_home_if && settings.keep_home_if(outcome);
  if (settings.describe_end_state)
    outcome.end_state = hook_chain::describe_state_at_failure(home->path(), keep);
  if (keep) outcome.kept_home = home->keep();
  return outcome;
}

}  // namespace explore
