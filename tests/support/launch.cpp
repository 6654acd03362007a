// The one launch of the product: policy, faults, leftovers and the transcript's record.
#include "support/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/syscall_trap.hpp"
#include "common/system_error.hpp"
#include "common/unique_fd.hpp"
#include "support/evidence/home_survey.hpp"
#include "support/interruption/interruption.hpp"

extern char** environ;

namespace support {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a killed run wrote before it died is still in its pipes; this long at most is spent
// reading it (a process that left the group may hold them open).
constexpr milliseconds kill_drain_limit{1000};
// How long what a run left running may take to die and be reaped.
constexpr milliseconds leftovers_limit{2000};

// What a product leaves running outside its group (a daemon in a session of its own, say) comes
// back to the caller once its parents are gone, instead of going to init, where it could outlive
// the run and write into other homes.
void become_subreaper_once() {
  static std::once_flag once;
  std::call_once(once, common::child_process::become_subreaper);
}

// The caller's VEK_* variables that the command does not set: left out, so a product sees only
// what its run is given (the caller's own session id never reaches a deliver).
std::vector<std::string> callers_vek_variables(const common::child_process::Command& command) {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (!text.starts_with("VEK_")) continue;
    std::string name(text.substr(0, text.find('=')));
    const bool set = std::any_of(command.env_overrides.begin(), command.env_overrides.end(),
                                 [&](const auto& variable) { return variable.first == name; });
    if (!set) names.push_back(std::move(name));
  }
  return names;
}

// The run's working directory in the home, made if missing and opened without following a link,
// so a link a product put in its place cannot lead the next run out of the sandbox.
common::UniqueFd open_working_directory(const std::filesystem::path& home, std::string& error) {
  const common::UniqueFd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home_fd) {
    error = home.string() + ": " + common::error_text(errno);
    return {};
  }
  const std::string name(product_working_directory);
  if (::mkdirat(home_fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    error = (home / name).string() + ": " + common::error_text(errno);
    return {};
  }
  common::UniqueFd directory(
      ::openat(home_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) error = (home / name).string() + ": " + common::error_text(errno);
  return directory;
}

// Kills and reaps what the run with product `product`, started at `run_start`, left running, and
// names each on standard error. Claimed: what is still in the product's session, and whatever
// left it that started during the run, unless it is in the session of a product still running,
// whose own run claims it. Runs that overlap may claim each other's leavers that changed session;
// they are killed all the same.
std::vector<OtherProcess> collect_left_running(pid_t product, std::uint64_t run_start,
                                               const Launch& launch) {
  const std::vector<pid_t> running = common::child_process::unreaped_children();
  const auto is_ours = [&](const common::child_process::AdoptedProcess& process) {
    if (process.session == product) return true;
    if (std::find(running.begin(), running.end(), process.session) != running.end()) return false;
    return process.start_ticks >= run_start;
  };
  const std::string& subcommand = launch.command.args.front();
  std::vector<OtherProcess> left;
  for (auto& stray : common::child_process::collect_adopted(is_ours, product, leftovers_limit)) {
    left.push_back({stray.pid, std::move(stray.command_line)});
    std::fprintf(stderr, "%.*s: the product's %s left a process running, killed: %s\n",
                 static_cast<int>(launch.program.size()), launch.program.data(), subcommand.c_str(),
                 describe_process(left.back()).c_str());
  }
  return left;
}

ProductRunRecord start_record(const Launch& launch) {
  ProductRunRecord record;
  record.executable = launch.command.executable.string();
  record.arguments = launch.command.args;
  record.environment.assign(launch.command.env_overrides.begin(),
                            launch.command.env_overrides.end());
  record.input = launch.input;
  return record;
}

// The output of a run that ended: the whole of it stays with the caller, the record gets what
// its rendering shows.
void take_result(Launched& launched, common::child_process::Result&& result) {
  RunEnding& ending = launched.record.ending;
  launched.record.wall_time = result.wall_time;
  if (result.signal != 0) {
    ending.kind = RunEnding::Kind::signalled;
    ending.signal = result.signal;
  } else {
    ending.kind = RunEnding::Kind::exited;
    ending.exit_status = result.exit_code;
  }
  launched.exit_code = result.exit_code;
  launched.signal = result.signal;
  launched.record.standard_output = compacted_copy(result.stdout_bytes, result.stdout_dropped);
  launched.record.standard_error = compacted_copy(result.stderr_bytes, result.stderr_dropped);
  launched.stdout_bytes = std::move(result.stdout_bytes);
  launched.stderr_bytes = std::move(result.stderr_bytes);
  launched.stdout_dropped = result.stdout_dropped;
  launched.stderr_dropped = result.stderr_dropped;
}

void take_failure(Launched& launched, const common::child_process::Error& error) {
  RunEnding& ending = launched.record.ending;
  launched.failed = error.stage();
  launched.failure = error.what();
  if (error.stage() == common::child_process::Error::Stage::spawn) {
    ending.kind = RunEnding::Kind::not_started;
    ending.start_error = error.what();
  } else if (const auto* timed_out = dynamic_cast<const common::child_process::TimedOut*>(&error)) {
    launched.timed_out = true;
    ending.time_bound = timed_out->bound();
    ending.kind = RunEnding::Kind::timed_out;
    if (timed_out->child_had_ended) {
      ending.kind = RunEnding::Kind::output_held;
      ending.exit_status = timed_out->exit_code;
      ending.signal = timed_out->signal;
      for (const auto& holder : timed_out->pipe_holders)
        ending.output_holders.push_back({holder.pid, holder.command_line});
    }
  } else if (const auto* traced =
                 dynamic_cast<const common::child_process::TracerKilled*>(&error)) {
    // The product's own ending and output are known; the run still fails, naming the tracer.
    common::child_process::Result ended = traced->ended();
    take_result(launched, std::move(ended));
    launched.failure = "held by its tracer " +
                       describe_process({traced->tracer(), traced->tracer_command_line()}) +
                       ", which was killed so it could be reaped";
    ending.kind = RunEnding::Kind::broken_off;
    ending.error = launched.failure;
  } else {
    ending.kind = RunEnding::Kind::broken_off;
    ending.error = error.what();
  }
}

// Holds the run's whole group stopped for `length`, then lets it go on. The product is not
// reaped yet, so its group id names no other group.
void pause_group(pid_t group, std::chrono::microseconds length) {
  ::kill(-group, SIGSTOP);
  std::this_thread::sleep_for(length);
  ::kill(-group, SIGCONT);
}

// The interruption registry's record of the group, and the home's running groups when given.
class GroupObserver final : public common::child_process::SpawnObserver {
 public:
  explicit GroupObserver(RunningGroups* running) : running_(running) {}
  void around_spawn(const std::function<pid_t()>& spawn) override {
    record_.around_spawn([&] {
      const pid_t pid = spawn();
      if (running_ != nullptr) running_->add(pid);
      return pid;
    });
  }
  void before_reap(pid_t pid) noexcept override {
    if (running_ != nullptr) running_->remove(pid);
    record_.before_reap(pid);
  }
  pid_t pid() const noexcept { return record_.pid(); }

 private:
  interruption::ProcessGroupRecord record_;
  RunningGroups* running_;
};

// `input` cut into `count` pieces of about equal size (none empty; the whole for 1 or less).
std::vector<std::string_view> cut_into_pieces(std::string_view input, int count) {
  const std::size_t pieces = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(count, 1)),
                                                     1, std::max<std::size_t>(input.size(), 1));
  std::vector<std::string_view> cut;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t from = input.size() * i / pieces;
    cut.push_back(input.substr(from, input.size() * (i + 1) / pieces - from));
  }
  return cut;
}

// Writes the input piece by piece and meets the kill and the pause, each at its time after the
// start, in the order they come; the outputs are read all the while. A run that ended first is
// neither killed nor paused, and is given no more of its input. Returns the result of a killed
// run, else nothing: the input is written and closed by then.
std::optional<common::child_process::Result> meet_timed_faults(common::child_process::Child& child,
                                                               const Launch& launch,
                                                               Launched& launched,
                                                               Clock::time_point started) {
  const RunFaults& faults = launch.faults;
  const std::vector<std::string_view> pieces = cut_into_pieces(launch.input, launch.input_pieces);
  std::size_t written = 0;
  std::optional<Clock::time_point> kill_at, pause_at;
  if (faults.kill_at) kill_at = started + *faults.kill_at;
  if (faults.pause_at) pause_at = started + *faults.pause_at;
  for (;;) {
    std::optional<Clock::time_point> piece_at;
    if (written < pieces.size()) {
      piece_at = started + launch.piece_gap * static_cast<std::int64_t>(written);
    }
    const Clock::time_point next = std::min({piece_at.value_or(Clock::time_point::max()),
                                             kill_at.value_or(Clock::time_point::max()),
                                             pause_at.value_or(Clock::time_point::max())});
    if (next == Clock::time_point::max()) break;
    if (child.drain_until_exit(std::max(next - Clock::now(), Clock::duration::zero()))) break;
    if (piece_at == next) {
      child.write_input(pieces[written++], launch.bound);
      // End of file right after the last piece, whatever waits for its time yet.
      if (written == pieces.size()) child.close_input();
    } else if (kill_at == next) {
      launched.killed = true;
      return child.kill_drain_and_reap(kill_drain_limit);
    } else {
      pause_at.reset();
      pause_group(child.pid(), faults.pause_for);
      launched.paused = true;
    }
  }
  child.close_input();
  return std::nullopt;
}

common::child_process::Result follow(common::child_process::Child& child, const Launch& launch,
                                     Launched& launched, Clock::time_point started) {
  const RunFaults& faults = launch.faults;
  const bool timed = faults.kill_at || faults.pause_at || launch.input_pieces > 1;
  if (!timed) {
    child.write_input(launch.input, launch.bound);
    child.close_input();
  } else if (std::optional<common::child_process::Result> killed =
                 meet_timed_faults(child, launch, launched, started)) {
    return std::move(*killed);
  }
  if (faults.read_late > std::chrono::microseconds::zero()) {
    std::this_thread::sleep_for(faults.read_late);
    launched.stalled = true;
    launched.stall_held = !child.wait_for_exit(std::chrono::nanoseconds::zero());
  }
  return child.finish("", launch.bound);
}

}  // namespace

Launched launch_product(const Launch& launch) {
  become_subreaper_once();
  Launched launched;
  launched.record = start_record(launch);

  std::string directory_error;
  const common::UniqueFd directory = open_working_directory(launch.home, directory_error);
  if (!directory) {
    take_failure(launched, common::child_process::Error(
                               common::child_process::Error::Stage::spawn,
                               "cannot enter its working directory " + directory_error));
    return launched;
  }

  common::child_process::Command command = launch.command;
  for (std::string& name : callers_vek_variables(command))
    command.env_removed.push_back(std::move(name));
  // Every running product is known to the interruption registry, so SIGINT or SIGTERM kills it.
  GroupObserver group(launch.running_groups);
  common::child_process::Options options;
  options.observer = &group;
  options.own_session = true;
  options.capture_limit = launch.capture_limit;
  options.working_directory = directory.get();

  // Faults at the product's calls: the trap installed in the child before exec, answered by the
  // supervisor from the child's start on (a trapped call waits for it meanwhile).
  std::optional<common::syscall_trap::Trap> trap;
  if (launch.faults.traps_calls() || launch.durable_files != nullptr) {
    if (const auto reason = common::syscall_trap::unavailable()) {
      take_failure(launched,
                   common::child_process::Error(common::child_process::Error::Stage::spawn,
                                                "cannot trap its system calls: " + *reason));
      return launched;
    }
    trap.emplace();
    options.before_exec = &*trap;
  }

  std::optional<HomeListing> before;
  if (launch.list_home_changes) before = survey_home(launch.home).listing;
  const std::uint64_t run_start = common::child_process::ticks_since_boot();
  const auto started_at = Clock::now();
  try {
    common::child_process::Child child(command, options);
    std::optional<common::syscall_trap::Supervisor> supervisor;
    if (trap) {
      common::syscall_trap::Plan plan;
      plan.crash_point = launch.faults.crash_point;
      plan.failed_call = launch.faults.failed_call;
      plan.keep_calls = launch.faults.name_calls;
      // The group is the held process's own, so its id names no other group while it is held.
      supervisor.emplace(trap->take_listener(), std::move(plan), launch.durable_files,
                         [group = child.pid(), &then = launch.at_crash_point] {
                           ::kill(-group, SIGKILL);
                           if (then) then();
                         });
    }
    // Once the run has ended (or failed, and been killed and reaped), nothing of it is trapped
    // any more: what the supervisor saw is complete.
    const auto take_trapped = [&] {
      if (!supervisor) return;
      launched.trapped = supervisor->finish();
      const auto crash = launched.trapped->crash;
      launched.crashed = crash == common::syscall_trap::CrashReached::before_call ||
                         crash == common::syscall_trap::CrashReached::after_call;
    };
    common::child_process::Result result;
    // Faults at moments count from the spawn, as the run's life does.
    const Clock::time_point started = child.started();
    try {
      result = follow(child, launch, launched, started);
    } catch (const common::child_process::Error&) {
      take_trapped();
      throw;
    }
    take_trapped();
    launched.life = std::chrono::duration_cast<std::chrono::microseconds>(result.until_exit);
    take_result(launched, std::move(result));
  } catch (const common::child_process::Error& error) {
    launched.record.wall_time = Clock::now() - started_at;
    take_failure(launched, error);
  }
  if (group.pid() > 0) {
    launched.record.left_running = collect_left_running(group.pid(), run_start, launch);
  }
  if (before && launched.record.ending.kind != RunEnding::Kind::not_started) {
    launched.record.home_changes = compare_listings(*before, survey_home(launch.home).listing);
  }
  return launched;
}

}  // namespace support
