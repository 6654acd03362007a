// The judgement of a history, from the hook contract alone: the reply's layout and the spool's
// and markers' inner form stay the product's own business.
//
// - lost: a deliver that completed with status 0 whose body appears, whole, in the output of no
//   hook run at all (completed or killed) by the end of the drain.
// - repeated: a message shown by two completed hook runs (shown by a killed run and again later
//   is at-least-once delivery working).
// - misdelivered: a message shown to an agent it was not sent to.
// - corrupted: a shown body that is not, byte for byte, one that was sent.
// - status: a completed hook run with a status other than 0; a completed deliver with a status
//   other than 0 in a history where nothing was killed or paused.
// - hung: a run still going at the bound while not held stopped.
// - marker: after the drain, .has-messages present, or .idle-ready absent after the final
//   hook-idle or present after the final hook-check.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "history.hpp"
#include "plan.hpp"

namespace explore {

enum class ViolationKind { lost, repeated, misdelivered, corrupted, status, hung, marker };

inline constexpr std::array all_violation_kinds = {
    ViolationKind::lost,      ViolationKind::repeated, ViolationKind::misdelivered,
    ViolationKind::corrupted, ViolationKind::status,   ViolationKind::hung,
    ViolationKind::marker};

std::string_view kind_name(ViolationKind kind);

struct Violation {
  ViolationKind kind;
  std::vector<int> messages;      // the message numbers involved, if any
  std::vector<std::size_t> runs;  // indexes into the outcome's runs, if any
  std::string detail;             // one line: what was seen
};

std::vector<Violation> judge(const Plan& plan, const HistoryOutcome& outcome);

}  // namespace explore
