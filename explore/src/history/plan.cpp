#include "explore/plan.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/syscall_filter.hpp"
#include "explore/body.hpp"

namespace explore {

namespace {

// Both ends are included, and high must not be below low. For 6 to 20 the remainder of 15 is 0 to
// 14, which gives 6 to 20.
int uniform(std::mt19937_64& random, int low, int high) {
  return low + static_cast<int>(random() % static_cast<std::uint64_t>(high - low + 1));
}

// For 12 percent, the draws 1 to 12 out of 100 count as true.
bool chance(std::mt19937_64& random, int percent) {
  return uniform(random, 1, 100) <= percent;
}

// These letters must match the ones parse_operation accepts.
char command_letter(Command command) {
  switch (command) {
    case Command::deliver:
      return 'd';
    case Command::hook_check:
      return 'c';
    case Command::hook_idle:
      return 'i';
  }
  return '?';
}

// Reads the number at the front of `text`, taking it off; it must lie from `low` to `high`.
int take_number(std::string_view& text, std::string_view what, int low = 0,
                int high = std::numeric_limits<int>::max()) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range ||
      (error == std::errc() && (value < low || value > high))) {
    throw std::invalid_argument(
        std::string(what) + " must be " + std::to_string(low) + " to " + std::to_string(high) +
        ", not '" + std::string(text.substr(0, static_cast<std::size_t>(end - text.data()))) + "'");
  }
  if (error != std::errc()) {
    throw std::invalid_argument("expected a number for " + std::string(what) + " at '" +
                                std::string(text) + "'");
  }
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// Milliseconds with up to three decimals at the front of `text` ("1.25"), taken off, as
// microseconds; they must lie from 0 to `high_us`.
int take_milliseconds(std::string_view& text, std::string_view what, int high_us) {
  const std::string_view whole = text;
  const int high_ms = high_us / 1000;
  const int milliseconds = take_number(text, what, 0, high_ms);
  int fraction_us = 0;
  if (text.starts_with('.')) {
    text.remove_prefix(1);
    int digits = 0;
    for (; digits < 3 && !text.empty() && text.front() >= '0' && text.front() <= '9'; ++digits) {
      fraction_us = fraction_us * 10 + (text.front() - '0');
      text.remove_prefix(1);
    }
    if (digits == 0 || (!text.empty() && text.front() >= '0' && text.front() <= '9')) {
      throw std::invalid_argument(std::string(what) +
                                  " takes one to three decimals of a millisecond, not '" +
                                  std::string(whole) + "'");
    }
    for (; digits < 3; ++digits)
      fraction_us *= 10;
  }
  const long long us = static_cast<long long>(milliseconds) * 1000 + fraction_us;
  if (us > high_us) {
    throw std::invalid_argument(std::string(what) + " must be 0 to " + std::to_string(high_ms) +
                                " ms");
  }
  return static_cast<int>(us);
}

}  // namespace

std::string moment_text(int us) {
  std::string text = std::to_string(us / 1000);
  if (const int fraction = us % 1000; fraction != 0) {
    std::string decimals = std::to_string(fraction);
    decimals.insert(0, 3 - decimals.size(), '0');
    while (decimals.ends_with('0'))
      decimals.pop_back();
    text += "." + decimals;
  }
  return text;
}

namespace {

bool is_trapped(std::string_view name) {
  const auto& calls = common::syscall_trap::trapped_calls();
  return std::any_of(
      calls.begin(), calls.end(),
      [name](const common::syscall_trap::TrappedCall& call) { return call.name == name; });
}

// The calls a failed call is planned at, with how many of them a run of the reference vek makes
// at most, about: a later one than that would fail nothing. Those this machine's ABI lacks (a
// rename of its own, say) are left out.
struct FailingCall {
  std::string_view name;
  int most;
};

const std::vector<FailingCall>& failing_calls() {
  static const std::vector<FailingCall> calls = [] {
    std::vector<FailingCall> kept;
    for (const FailingCall call :
         {FailingCall{"fdatasync", 4}, FailingCall{"fsync", 2}, FailingCall{"pwrite64", 16},
          FailingCall{"write", 3}, FailingCall{"openat", 6}, FailingCall{"ftruncate", 2},
          FailingCall{"unlink", 3}, FailingCall{"rename", 2}, FailingCall{"flock", 4},
          FailingCall{"fcntl", 24}}) {
      if (is_trapped(call.name)) kept.push_back(call);
    }
    return kept;
  }();
  return calls;
}

// A pause or a late read lasts from half a life of its run to four, within these: long enough to
// be met, short enough that a history with faults costs not much more than one without.
constexpr int min_fault_length_us = 500;
constexpr int max_planned_length_us = 300'000;

// A crash point is planned at one of the first 10, 30 or 100 trapped calls, each bound as likely:
// a run of the reference vek makes 30 to 100, and its first few (a lock taken, a cache written)
// get as many tries as the rest.
constexpr int planned_calls[] = {10, 30, 100};

int error_named(std::string_view name) {
  if (name == "EIO") return EIO;
  if (name == "ENOSPC") return ENOSPC;
  if (name == "EINTR") return EINTR;
  throw std::invalid_argument("a failed call's error is EIO, ENOSPC or EINTR, not '" +
                              std::string(name) + "'");
}

// "NAME.N.ERROR" of a failed call, at the front of `text`, taken off.
void take_failed_call(std::string_view& text, Operation& op) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    throw std::invalid_argument("a failed call reads fNAME.N.ERROR, not 'f" + std::string(text) +
                                "'");
  }
  op.call_name = std::string(text.substr(0, dot));
  if (!is_trapped(op.call_name)) {
    throw std::invalid_argument("'" + op.call_name + "' is no trapped call");
  }
  text.remove_prefix(dot + 1);
  op.call = take_number(text, "the failed call", 1, max_call);
  if (!text.starts_with('.')) throw std::invalid_argument("a failed call needs .ERROR");
  text.remove_prefix(1);
  const std::size_t end =
      std::min(text.size(),
               static_cast<std::size_t>(std::find_if(text.begin(), text.end(),
                                                     [](char c) { return c < 'A' || c > 'Z'; }) -
                                        text.begin()));
  op.call_error = error_named(text.substr(0, end));
  text.remove_prefix(end);
  if (op.call_error == EINTR && !may_be_interrupted(op.call_name)) {
    throw std::invalid_argument(op.call_name + " never fails with EINTR");
  }
  op.call_fault = CallFault::fail;
}

Operation parse_operation(std::string_view text, int agents) {
  if (text.empty()) throw std::invalid_argument("an empty operation");
  Operation op;
  switch (text.front()) {
    case 'd':
      op.command = Command::deliver;
      break;
    case 'c':
      op.command = Command::hook_check;
      break;
    case 'i':
      op.command = Command::hook_idle;
      break;
    default:
      throw std::invalid_argument("unknown command letter in '" + std::string(text) + "'");
  }
  text.remove_prefix(1);
  op.agent = take_number(text, "the agent");
  if (op.agent >= agents)
    throw std::invalid_argument("agent " + std::to_string(op.agent) + " of " +
                                std::to_string(agents));
  const std::string_view whole = text;
  while (!text.empty()) {
    const char field = text.front();
    text.remove_prefix(1);
    switch (field) {
      case 'm':
        op.message = take_number(text, "the message", 1, max_message);
        break;
      case 'w':
        op.delay_ms = take_number(text, "the delay", 0, max_delay_ms);
        break;
      case 'k':
        op.fault = Fault::kill;
        op.fault_at_us = take_milliseconds(text, "the kill", max_fault_us);
        break;
      case 'p':
        op.fault = Fault::pause;
        op.fault_at_us = take_milliseconds(text, "the pause", max_fault_us);
        if (!text.starts_with('x')) throw std::invalid_argument("a pause needs xDURATION");
        text.remove_prefix(1);
        op.fault_length_us = take_milliseconds(text, "the pause's length", max_fault_us);
        break;
      case 's':
        op.fault = Fault::stall;
        op.fault_length_us = take_milliseconds(text, "the stall", max_fault_us);
        break;
      case 'n':
        op.input_pieces = take_number(text, "the input's pieces", 2, max_input_pieces);
        if (!text.starts_with('x')) throw std::invalid_argument("input in pieces needs xGAP");
        text.remove_prefix(1);
        op.piece_gap_us = take_milliseconds(text, "the gap between pieces", max_piece_gap_us);
        break;
      case 'b':
        op.with_previous = true;
        break;
      case 't':
        if (op.call_fault != CallFault::none) {
          throw std::invalid_argument("at most one fault at a call per run");
        }
        if (text.starts_with('b')) {
          op.call_fault = CallFault::crash_before;
        } else if (text.starts_with('a')) {
          op.call_fault = CallFault::crash_after;
        } else if (text.starts_with('p')) {
          op.call_fault = CallFault::power_cut;
        } else {
          throw std::invalid_argument("a crash point reads tbN or taN, a power cut tpN");
        }
        text.remove_prefix(1);
        op.call = take_number(text,
                              op.call_fault == CallFault::power_cut ? "the power cut's call"
                                                                    : "the crash point's call",
                              1, max_call);
        break;
      case 'f':
        if (op.call_fault != CallFault::none) {
          throw std::invalid_argument("at most one fault at a call per run");
        }
        take_failed_call(text, op);
        break;
      default:
        throw std::invalid_argument(std::string("unknown field '") + field + "'");
    }
  }
  if ((op.command == Command::deliver) != (op.message != 0)) {
    throw std::invalid_argument(op.command == Command::deliver
                                    ? "a deliver needs its message (mN)"
                                    : "only a deliver has a message, not '" + std::string(whole) +
                                          "'");
  }
  if (op.fault == Fault::stall && op.command != Command::hook_check) {
    throw std::invalid_argument("only a hook-check is read late (sN)");
  }
  if (op.input_pieces != 0 && op.command != Command::deliver) {
    throw std::invalid_argument("only a deliver's input is written in pieces (nPxG)");
  }
  return op;
}

}  // namespace

std::string_view command_name(Command command) {
  switch (command) {
    case Command::deliver:
      return "deliver";
    case Command::hook_check:
      return "hook-check";
    case Command::hook_idle:
      return "hook-idle";
  }
  return "?";
}

std::string_view error_name(int error) {
  switch (error) {
    case EIO:
      return "EIO";
    case ENOSPC:
      return "ENOSPC";
    case EINTR:
      return "EINTR";
    default:
      return "?";
  }
}

bool may_be_interrupted(std::string_view call_name) {
  // Those whose manual pages name EINTR: a write or an open that blocks, a lock that waits.
  static constexpr std::string_view interruptible[] = {
      "write",   "writev", "pwrite64", "pwritev",   "pwritev2",  "open",  "openat",
      "openat2", "creat",  "truncate", "ftruncate", "fallocate", "flock", "fcntl"};
  return std::find(std::begin(interruptible), std::end(interruptible), call_name) !=
         std::end(interruptible);
}

// Names count from 1 while agents count from 0: agent 0 is "explore-agent-1", and session_id
// follows the same rule.
std::string agent_name(int agent) {
  return "explore-agent-" + std::to_string(agent + 1);
}

std::string session_id(int agent) {
  return "test-session-explore-00" + std::to_string(agent + 1);
}

// Unsigned arithmetic wraps here by definition. Adding one to the index matters for seed 0 and
// index 0, where the value would otherwise stay 0 through all the mixing.
std::uint64_t history_seed(std::uint64_t seed, std::uint64_t index) {
  // splitmix64: neighbouring indexes give unrelated seeds.
  std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (index + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

Plan plan_history(std::uint64_t seed, const PlanSettings& settings) {
  std::mt19937_64 random(seed);
  // The faults at calls come from a stream of their own, so the rest of a seed's plan is the
  // same with them as without them.
  std::mt19937_64 at_calls(history_seed(seed, 0xca11));
  std::mt19937_64 pieces(history_seed(seed, 0x1ece));
  Plan plan;
  plan.seed = seed;
  plan.agents = settings.agents > 0 ? settings.agents : uniform(random, 1, 3);
  plan.concurrency = settings.concurrency;
  const int count = uniform(random, 6, 20);
  int messages = 0;
  std::vector<int> sent_before(static_cast<std::size_t>(plan.agents));  // per agent
  for (int i = 0; i < count; ++i) {
    Operation op;
    const int pick = uniform(random, 1, 100);
    op.command = pick <= 45   ? Command::deliver
                 : pick <= 85 ? Command::hook_check
                              : Command::hook_idle;
    op.agent = uniform(random, 0, plan.agents - 1);
    if (op.command == Command::deliver) op.message = ++messages;
    if (op.command == Command::deliver) ++sent_before[static_cast<std::size_t>(op.agent)];
    // A late start now and then shifts the overlaps; on every run it would cost throughput.
    const bool late = chance(random, 15);
    const int delay_ms = uniform(random, 1, 10);
    if (late) op.delay_ms = delay_ms;
    // Every draw is made whatever the switches say, so switching one fault off leaves the rest of
    // the plan as it was.
    const bool kill = chance(random, 12);
    const bool pause = chance(random, 12);
    const bool stall = chance(random, 40);
    const std::uint64_t life_pick = random();
    // Within the first seven tenths of one life measured: runs of a command vary (a burst's
    // contention, a lock waited for), and a moment near the end of a long one misses a short
    // run; a long run is met all the same, late in it when its life is picked.
    const int share = uniform(random, 0, 699);            // of a life, in thousandths
    const int length_share = uniform(random, 500, 4000);  // a pause or a stall, the same
    const auto life = settings.lives.pick(op.command, life_pick);
    const auto over_life = [&](int thousandths) {
      return static_cast<int>(
          std::min<std::int64_t>(life.count() * thousandths / 1000, max_fault_us));
    };
    const int length_us =
        std::clamp(over_life(length_share), min_fault_length_us, max_planned_length_us);
    if (kill && settings.faults.kill) {
      op.fault = Fault::kill;
      op.fault_at_us = over_life(share);
    } else if (pause && settings.faults.pause) {
      op.fault = Fault::pause;
      op.fault_at_us = over_life(share);
      op.fault_length_us = length_us;
    } else if (stall && settings.faults.stall && op.command == Command::hook_check &&
               large_bodies(seed) &&
               (op.delay_ms >= 5 || sent_before[static_cast<std::size_t>(op.agent)] >= 5)) {
      // Only where the reply may pass the pipe's buffer: large bodies, and a check that comes
      // late or after a few of them. A short reply the pipe takes whole, and a late reader
      // then holds no writer.
      op.fault = Fault::stall;
      op.fault_length_us = length_us;
    }
    // From a stream of their own, so the rest of the plan is the same as before they came.
    const bool in_pieces = chance(pieces, 25);
    const int piece_count = uniform(pieces, 2, 4);
    const int piece_gap_us = uniform(pieces, 500, 3000);
    if (in_pieces && op.command == Command::deliver) {
      op.input_pieces = piece_count;
      op.piece_gap_us = piece_gap_us;
    }
    const bool crash = chance(at_calls, 10);
    const bool after = chance(at_calls, 50);
    const int crash_call = uniform(at_calls, 1, planned_calls[uniform(at_calls, 0, 2)]);
    const bool fail = chance(at_calls, 10);
    const FailingCall failing = failing_calls()[static_cast<std::size_t>(
        uniform(at_calls, 0, static_cast<int>(failing_calls().size()) - 1))];
    const int nth = uniform(at_calls, 1, failing.most);
    const int error_pick = uniform(at_calls, 1, 100);
    // One fault per run: a kill at a moment would blur where the call's fault left the run.
    if (op.fault == Fault::none && crash && settings.faults.crash_point) {
      op.call_fault = after ? CallFault::crash_after : CallFault::crash_before;
      op.call = crash_call;
    } else if (op.fault == Fault::none && fail && settings.faults.failed_call) {
      op.call_fault = CallFault::fail;
      op.call_name = std::string(failing.name);
      op.call = nth;
      op.call_error = error_pick <= 10 && may_be_interrupted(failing.name) ? EINTR
                      : error_pick <= 55                                   ? EIO
                                                                           : ENOSPC;
    }
    plan.operations.push_back(op);
  }
  // One history in five or so has a power cut, after a call of one of its runs. From a stream of
  // its own, like the faults at calls; on a run with no fault at a moment, and in place of the
  // run's own fault at a call.
  std::mt19937_64 power(history_seed(seed, 0x90e7));
  const bool cut = chance(power, 20);
  const std::size_t cut_run =
      static_cast<std::size_t>(uniform(power, 0, static_cast<int>(plan.operations.size()) - 1));
  const int cut_call = uniform(power, 1, planned_calls[uniform(power, 0, 2)]);
  if (cut && settings.faults.power_cut && plan.operations[cut_run].fault == Fault::none) {
    Operation& op = plan.operations[cut_run];
    op.call_fault = CallFault::power_cut;
    op.call = cut_call;
    op.call_name.clear();
    op.call_error = 0;
  }
  // Drawn after the rest, so a plan without bursts is the same plan up to here.
  if (settings.bursts && chance(random, 30)) {
    const int agent = uniform(random, 0, plan.agents - 1);
    const int deliveries = uniform(random, 8, static_cast<int>(max_burst) - 4);
    const int hooks = uniform(random, 1, 4);
    for (int i = 0; i < deliveries + hooks; ++i) {
      Operation op;
      op.agent = agent;
      op.with_previous = i > 0;
      if (i < deliveries) {
        op.command = Command::deliver;
        op.message = ++messages;
      } else {
        op.command = i + 1 < deliveries + hooks ? Command::hook_check : Command::hook_idle;
      }
      plan.operations.push_back(op);
    }
  }
  return plan;
}

std::string plan_text(const Plan& plan) {
  std::string text = std::to_string(plan.seed) + ":" + std::to_string(plan.agents) + ":" +
                     std::to_string(plan.concurrency) + ":";
  bool first = true;
  for (const Operation& op : plan.operations) {
    if (!first) text += ",";
    first = false;
    text += command_letter(op.command) + std::to_string(op.agent);
    if (op.command == Command::deliver) text += "m" + std::to_string(op.message);
    if (op.delay_ms > 0) text += "w" + std::to_string(op.delay_ms);
    switch (op.fault) {
      case Fault::none:
        break;
      case Fault::kill:
        text += "k" + moment_text(op.fault_at_us);
        break;
      case Fault::pause:
        text += "p" + moment_text(op.fault_at_us) + "x" + moment_text(op.fault_length_us);
        break;
      case Fault::stall:
        text += "s" + moment_text(op.fault_length_us);
        break;
    }
    if (op.input_pieces > 1) {
      text += "n" + std::to_string(op.input_pieces) + "x" + moment_text(op.piece_gap_us);
    }
    switch (op.call_fault) {
      case CallFault::none:
        break;
      case CallFault::crash_before:
        text += "tb" + std::to_string(op.call);
        break;
      case CallFault::crash_after:
        text += "ta" + std::to_string(op.call);
        break;
      case CallFault::power_cut:
        text += "tp" + std::to_string(op.call);
        break;
      case CallFault::fail:
        text += "f" + op.call_name + "." + std::to_string(op.call) + "." +
                std::string(error_name(op.call_error));
        break;
    }
    if (op.with_previous) text += "b";
  }
  return text;
}

Plan parse_plan(std::string_view text) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  const std::size_t third = second == std::string_view::npos ? second : text.find(':', second + 1);
  if (third == std::string_view::npos) {
    throw std::invalid_argument("a history reads SEED:AGENTS:CONCURRENCY:OPERATIONS");
  }
  Plan plan;
  std::string_view seed = text.substr(0, first);
  const auto [seed_end, seed_error] =
      std::from_chars(seed.data(), seed.data() + seed.size(), plan.seed);
  if (seed_error != std::errc() || seed_end != seed.data() + seed.size() || seed.empty()) {
    throw std::invalid_argument("the seed '" + std::string(seed) + "' is no number");
  }
  std::string_view agents = text.substr(first + 1, second - first - 1);
  plan.agents = take_number(agents, "the agents");
  if (!agents.empty() || plan.agents < 1 || plan.agents > max_agents) {
    throw std::invalid_argument("agents must be 1 to " + std::to_string(max_agents));
  }
  std::string_view concurrency = text.substr(second + 1, third - second - 1);
  plan.concurrency = take_number(concurrency, "the concurrency", 1, max_concurrency);
  if (!concurrency.empty()) throw std::invalid_argument("the concurrency is no number");
  std::string_view rest = text.substr(third + 1);
  std::set<int> messages;
  std::size_t burst = 0;
  bool power_cut = false;
  while (!rest.empty()) {
    if (plan.operations.size() == max_operations) {
      throw std::invalid_argument("more than " + std::to_string(max_operations) + " operations");
    }
    const std::size_t comma = rest.find(',');
    const Operation& op =
        plan.operations.emplace_back(parse_operation(rest.substr(0, comma), plan.agents));
    if (op.message != 0 && !messages.insert(op.message).second) {
      throw std::invalid_argument("message " + std::to_string(op.message) + " is sent twice");
    }
    if (op.call_fault == CallFault::power_cut && std::exchange(power_cut, true)) {
      throw std::invalid_argument("a history has at most one power cut (tpN)");
    }
    if (op.with_previous && plan.operations.size() == 1) {
      throw std::invalid_argument("the first operation has no run before it to start with (b)");
    }
    burst = op.with_previous ? burst + 1 : 1;
    if (burst > max_burst) {
      throw std::invalid_argument("a burst holds at most " + std::to_string(max_burst) + " runs");
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return plan;
}

}  // namespace explore
