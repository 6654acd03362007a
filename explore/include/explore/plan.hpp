// The plan of one history: which runs start, for which agent, with which message, and which fault
// each meets when. It follows from a seed alone; the machine's timing plays no part in it. A plan
// also reads and writes as one line of text, which is how a shrunk history is replayed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "explore/run_lives.hpp"

namespace explore {

enum class Command { deliver, hook_check, hook_idle };
enum class Fault { none, kill, pause, stall };
// Faults at the product's system calls, named by a call's index, so a replay meets them again.
enum class CallFault {
  none,
  crash_before,  // the run's group killed right before its trapped call `call`
  crash_after,   // right after it
  fail,          // the `call`th trapped call named `call_name` gets `call_error` instead
  // The history's power cut, right after this run's trapped call `call`: every run under way is
  // killed at once and the home's files are set back to what a disk holds after a power loss.
  power_cut,
};

struct Operation {
  Command command = Command::hook_check;
  int agent = 0;     // the hook's agent, or the deliver's recipient
  int message = 0;   // deliver: the message's number, unique in the history
  int delay_ms = 0;  // waited before the start, once a worker takes it up
  Fault fault = Fault::none;
  int fault_at_us = 0;      // kill, pause: microseconds after the start
  int fault_length_us = 0;  // pause: how long held stopped; stall: how late the host reads
  // deliver: its input written in this many pieces, `piece_gap_us` apart (0: in one write).
  int input_pieces = 0;
  int piece_gap_us = 0;
  // Started together with the run before it, as one burst, whatever the concurrency.
  bool with_previous = false;
  CallFault call_fault = CallFault::none;
  int call = 0;  // crash: the trapped call's index in the run; fail: the Nth of its name
  std::string call_name = {};  // fail: "fdatasync"
  int call_error = 0;          // fail: EIO, ENOSPC or EINTR

  bool operator==(const Operation&) const = default;
};

struct Plan {
  std::uint64_t seed = 0;  // the bodies follow from it
  int agents = 1;
  // Runs under way at once: with the delays, what decides how the runs overlap.
  int concurrency = 4;
  std::vector<Operation> operations;

  bool operator==(const Plan&) const = default;
};

struct FaultSwitches {
  bool kill = true;
  bool pause = true;
  bool stall = true;
  bool crash_point = true;
  bool failed_call = true;
  bool power_cut = true;
};

struct PlanSettings {
  int agents = 0;  // 0: 1 to 3, chosen by the seed
  FaultSwitches faults;
  int concurrency = 4;
  // Some histories end with a burst: many deliveries to one agent and its hooks, at once.
  bool bursts = false;
  // How long runs have lasted: kills and pauses are planned at a share of a life measured for
  // their command, pauses and late reads last a few such lives, so that they meet a running
  // process. The seed chooses the share and which life; the plan holds the moment itself.
  RunLives lives = {};
};

// The bounds of a plan, held when one is made or read.
inline constexpr int max_agents = 9;
inline constexpr int max_concurrency = 256;
inline constexpr std::size_t max_operations = 10'000;
inline constexpr int max_message = 999'999;  // a body holds its number in six digits
inline constexpr int max_delay_ms = 10'000;
inline constexpr int max_fault_us = 30'000'000;  // a fault's time or length
inline constexpr int max_input_pieces = 16;
inline constexpr int max_piece_gap_us = 1'000'000;
inline constexpr std::size_t max_burst = 32;  // runs started together
inline constexpr int max_call = 100'000;      // a trapped call's index in its run

Plan plan_history(std::uint64_t seed, const PlanSettings& settings);

// The seed of the history number `index` of an exploration started with `seed`.
std::uint64_t history_seed(std::uint64_t seed, std::uint64_t index);

// "SEED:AGENTS:CONCURRENCY:OP,OP,..." with each OP as its command letter (d, c, i), the agent,
// then fields: mN message, wN delay, kT kill at, pTxL pause at T for L, sL stall, nPxG (deliver)
// input in P pieces G apart, b started with the run before it, tbN / taN killed right before /
// after trapped call N, fNAME.N.ERROR the Nth trapped call NAME fails with ERROR (EIO, ENOSPC,
// or EINTR where NAME may return it), tpN the history's power cut right after trapped call N (at
// most one per history). T, L and G are milliseconds after the run's start, with
// up to three decimals ("k1.25": 1250 microseconds); N and the delay are whole.
std::string plan_text(const Plan& plan);
// Throws std::invalid_argument naming what is wrong, a number out of its bounds included.
Plan parse_plan(std::string_view text);

// Agent names and session ids as the product sees them.
std::string agent_name(int agent);
std::string session_id(int agent);
inline constexpr std::string_view sender_name = "explore-sender";

std::string_view command_name(Command command);

// Microseconds as the plan writes them, milliseconds with no more decimals than they need:
// 1250 reads "1.25".
std::string moment_text(int microseconds);

// The errors a failed call is given, by name: "EIO", "ENOSPC", "EINTR".
std::string_view error_name(int error);
// Whether the call may return EINTR at all (a sync or a rename never does).
bool may_be_interrupted(std::string_view call_name);

}  // namespace explore
