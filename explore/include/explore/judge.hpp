// The judgement of a history, from the hook contract alone: the reply's layout and the spool's
// and markers' inner form stay the product's own business. Each run's standard output is judged
// whole, as captured up to the output limit; what the report shows of it is cut for display only.
//
// What a hook run shows: every stretch of letters and digits starting "vekB" in its standard
// output (body.hpp). A completed run shows them all. A run the explorer killed shows them only
// when its reply is whole (its output, white space aside, one complete JSON object or array);
// a torn reply shows nothing. A run that was hung or held shows nothing (its output is not kept).
//
// - lost: a deliver that completed with status 0 whose body no hook run showed, whole, by the end
//   of the drain, a power cut after it notwithstanding (it answered: the message must be durable);
//   not called lost when a hook run of its recipient wrote past the output limit (the body may lie
//   beyond it; the summary counts such runs).
// - repeated: a message shown by two completed hook runs (shown by a killed run and again later
//   is at-least-once delivery working; so is a message shown before a power cut and again after
//   it, and one shown by a hook whose own call was failed).
// - misdelivered: a message shown to an agent it was not sent to.
// - corrupted: a shown string with a body's whole form (has_body_form) that is not, byte for
//   byte, one that was sent; never one in a killed run's output, nor the last one of an output
//   cut by the output limit. A fragment of a body is no body: neither corrupted nor a showing.
// - status: a completed hook run with a status other than 0; a completed deliver with a status
//   other than 0 in a history where nothing was killed or paused at a moment. A crash point or a
//   power cut does not excuse the runs after it; a run whose own call was failed may fail.
// - phantom: a deliver that completed with a status other than 0 whose body a hook run showed:
//   a failure reported must be a failure, since a sender retries on it.
// - hung: a run still going at the bound while not held stopped.
// - held: a run that ended, but a process it left held its output open to the bound.
// - marker: at quiescence (every run of the plan ended, the drain not begun), .has-messages
//   absent while a message whose deliver exited 0 was not shown; after the drain, .has-messages
//   present, or .idle-ready absent after the final hook-idle or present after the final
//   hook-check.
//
// A history cut short by the exploration's end is not judged: what stopped it was the clock.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "explore/history.hpp"
#include "explore/plan.hpp"

namespace explore {

// A violation's detail ends with the faults at calls met before it ("after run 3 (hook-check
// explore-agent-1) killed right before call 37, fdatasync(5 </h/...spool.db-wal>)"), so it names
// the call, its index, its arguments and the error given, and a power cut with each file it set
// back; `lost` and `marker`, judged at the drain's end, name every fault of the history.
enum class ViolationKind {
  lost,
  repeated,
  misdelivered,
  corrupted,
  status,
  hung,
  held,
  marker,
  phantom
};

inline constexpr std::array all_violation_kinds = {
    ViolationKind::lost,      ViolationKind::repeated, ViolationKind::misdelivered,
    ViolationKind::corrupted, ViolationKind::status,   ViolationKind::hung,
    ViolationKind::held,      ViolationKind::marker,   ViolationKind::phantom};

// What a run's fault at a call did, as text: "killed right before call 37, fdatasync(...)",
// "call 12, fdatasync(...), failed with EIO"; empty when it met none.
std::string call_fault_text(const RunRecord& run);
// What a power cut did to the home: "set back .kiv/vekery/spool.db-wal (4152 -> 0 bytes), ...".
std::string power_cut_text(const PowerCutRecord& cut);

std::string_view kind_name(ViolationKind kind);

struct Violation {
  ViolationKind kind;
  std::vector<int> messages;      // the message numbers involved, if any
  std::vector<std::size_t> runs;  // indexes into the outcome's runs, if any
  std::string detail;             // one line: what was seen
};

// In order of precedence, the first naming the history: hung, held, status, corrupted,
// misdelivered, repeated, lost, marker; in the order found within a kind.
std::vector<Violation> judge(const Plan& plan, const HistoryOutcome& outcome);

}  // namespace explore
