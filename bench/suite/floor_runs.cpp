/*
 * Prepares a fixed sequence of product runs in sandbox homes and then times the runs alone.
 * prepare() does the set-up outside the measurement: seven homes with one registered agent each,
 * and nine runs with command and input ready. replay() starts them one after another in the order
 * queued and returns the wall time. It restores nothing in the homes, so a second replay starts
 * from whatever the first one left.
 */
#include "floor_runs.hpp"

#include <stdexcept>
#include <string>

#include "scenarios/scenario_files.hpp"
#include "support/files.hpp"
#include "support/perch.hpp"
#include "support/product.hpp"
#include "support/sandbox.hpp"
#include "support/spool_store.hpp"

namespace suite_bench {
namespace {

using support::SandboxHome;

// The session id goes into both the environment and the input, from one argument, so the two
// agree. Any subcommand other than "hook-check" gets the hook-idle input.
PreparedRun hook_run(const SandboxHome& home, const std::string& subcommand,
                     const std::string& session_id) {
  common::child_process::Command command = support::product_command(home.path());
  command.args = {subcommand};
  command.env_overrides.emplace_back("VEK_SESSION_ID", session_id);
  const std::string input = subcommand == "hook-check" ? support::hook_check_input(session_id)
                                                       : support::hook_idle_input(session_id);
  return {std::move(command), input};
}

PreparedRun deliver_run(const SandboxHome& home, const std::string& recipient,
                        const std::string& sender, const std::string& message) {
  common::child_process::Command command = support::product_command(home.path());
  command.args = {"deliver", recipient, sender};
  return {std::move(command), message};
}

}  // namespace

PreparedFloor PreparedFloor::prepare() {
  PreparedFloor floor;
  // One place for each block below; raise the number when adding a layout.
  floor.homes_.reserve(7);  // the runs refer to the homes, which must not move
  // Hands back a reference to the stored home, not a copy, with the path that registering the
  // agent returned. The wrapper converts by itself when passed to hook_run(), but member calls
  // need get().
  const auto new_home = [&floor](const char* agent, const char* session) {
    floor.homes_.push_back(support::setup_sandbox_home());
    const SandboxHome& home = floor.homes_.back();
    return std::pair{std::cref(home), support::register_agent(home.path(), agent, session)};
  };

  // The layouts of the scenarios, in the order the suite defines them.
  {
    const auto [home, perch] = new_home("empty-agent", "test-session-empty-001");
    floor.runs_.push_back(hook_run(home, "hook-check", "test-session-empty-001"));
  }
  {
    const auto [home, perch] = new_home("msg-agent", "test-session-msg-002");
    auto spool = support::SpoolStore::open(home.get().path(), support::spool_path(perch));
    spool.create_table();
    spool.seed_pending_message();
    // Closed during preparation, so this process no longer holds the store open when the product
    // runs.
    spool.close();
    support::write_file(perch / ".has-messages", "");
    floor.runs_.push_back(hook_run(home, "hook-check", "test-session-msg-002"));
  }
  {
    const auto [home, perch] = new_home("idle-agent", "test-session-idle-003");
    support::write_file(perch / ".idle-ready", "");
    floor.runs_.push_back(hook_run(home, "hook-check", "test-session-idle-003"));
  }
  {
    const auto [home, perch] = new_home("idle-set-agent", "test-session-idle-004");
    floor.runs_.push_back(hook_run(home, "hook-idle", "test-session-idle-004"));
  }
  {
    const auto [home, perch] = new_home("idle-drain-agent", "test-session-idle-drain-005");
    // The name carries the time of preparation, not of the replay.
    const std::string name =
        scenarios::inbox_message_file_name(scenarios::wall_clock_nanoseconds());
    support::write_file(perch / "inbox" / name,
                        "__REPLY_TO__:late-sender\nLate message for idle drain");
    floor.runs_.push_back(hook_run(home, "hook-idle", "test-session-idle-drain-005"));
  }
  {
    const auto [home, perch] = new_home("cache-agent", "test-session-cache-006");
    floor.runs_.push_back(hook_run(home, "hook-check", "test-session-cache-006"));
  }
  {
    const auto [home, perch] = new_home("chain-agent", "test-session-chain-007");
    // The one home with several runs. Nothing is delivered until replay(), and the deliver run
    // must stay first so that the two hooks run after it.
    floor.runs_.push_back(deliver_run(home, "chain-agent", "test-sender", "Chain test message\n"));
    floor.runs_.push_back(hook_run(home, "hook-check", "test-session-chain-007"));
    floor.runs_.push_back(hook_run(home, "hook-idle", "test-session-chain-007"));
  }
  return floor;
}

std::chrono::nanoseconds PreparedFloor::replay() const {
  const auto start = std::chrono::steady_clock::now();
  for (const PreparedRun& run : runs_) {
    const common::child_process::Result output =
        common::child_process::run(run.command, run.input, std::chrono::seconds(30));
    // A failed run throws, so a sequence that broke off early never yields a time. Naming the run
    // by its first argument relies on hook_run() and deliver_run() both setting one.
    if (output.exit_code != 0) {
      throw std::runtime_error("product run " + run.command.args.front() + " exited " +
                               std::to_string(output.exit_code) + ": " + output.stderr_bytes);
    }
  }
  return std::chrono::steady_clock::now() - start;
}

}  // namespace suite_bench
