#include "explore/judge.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "common/child_process.hpp"
#include "explore/body.hpp"

namespace explore {

namespace {

bool is_hook(const RunRecord& run) {
  return run.command != Command::deliver;
}

// Counts from one for the reader, while Violation::runs keeps the index from zero: index 1 with a
// hook-check of agent 0 reads "run 2 (hook-check explore-agent-1)".
std::string run_name(const HistoryOutcome& outcome, std::size_t index) {
  const RunRecord& run = outcome.runs[index];
  return "run " + std::to_string(index + 1) + " (" + std::string(command_name(run.command)) + " " +
         agent_name(run.agent) + ")";
}

std::string holders_text(const RunRecord& run) {
  const auto& holders = run.transcript.ending.output_holders;
  if (holders.empty()) return "a process out of sight";
  std::string text;
  for (const auto& holder : holders)
    text += (text.empty() ? "" : ", ") + support::describe_process(holder);
  return text;
}

// Keeps a detail on one line: a newline becomes a backslash and an n, other control bytes become
// '?', and text beyond `limit` input bytes ends in "...". The cast stops bytes from 0x80 up,
// negative where char is signed, from counting as control bytes.
std::string excerpt(std::string_view text, std::size_t limit = 200) {
  std::string shown;
  for (const char c : text.substr(0, limit)) {
    if (c == '\n') {
      shown += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      shown += '?';
    } else {
      shown += c;
    }
  }
  if (text.size() > limit) shown += "...";
  return "\"" + shown + "\"";
}

// When a history shows several kinds, the first of this order names it (it is shrunk for that
// kind and its report lists it first): a run's own misbehaviour before what it leaves behind, so
// that one fault is reported under one kind whatever the seed lets it leave. A hung, held or
// failing run often loses messages or leaves a marker; a torn or misdelivered body or a repeat
// names a message's fate more closely than `lost`, and `lost` more closely than the marker.
constexpr std::array precedence = {
    ViolationKind::hung,     ViolationKind::held,      ViolationKind::status,
    ViolationKind::phantom,  ViolationKind::corrupted, ViolationKind::misdelivered,
    ViolationKind::repeated, ViolationKind::lost,      ViolationKind::marker};
static_assert(precedence.size() == all_violation_kinds.size(), "every kind has its rank");

std::size_t rank(ViolationKind kind) {
  return static_cast<std::size_t>(std::find(precedence.begin(), precedence.end(), kind) -
                                  precedence.begin());
}

std::string exit_text(const RunRecord& run) {
  return run.exit_status() < 0 ? "signal " + std::to_string(run.transcript.ending.signal)
                               : "exit status " + std::to_string(run.exit_status());
}

// The faults at calls that runs met before `until` (since the history began), or all of them.
std::string faults_met(const HistoryOutcome& outcome,
                       std::optional<std::chrono::microseconds> until) {
  constexpr std::size_t most_named = 3;
  std::string text;
  std::size_t named = 0;
  std::size_t more = 0;
  for (std::size_t i = 0; i < outcome.runs.size(); ++i) {
    const RunRecord& run = outcome.runs[i];
    const std::string fault = call_fault_text(run);
    if (fault.empty() || (until && run.start > *until)) continue;
    if (named == most_named) {
      ++more;
      continue;
    }
    text += (named++ == 0 ? "; after " : "; ") + run_name(outcome, i) + " " + fault;
    if (outcome.power_cut && outcome.power_cut->run == i) {
      text += ", which " + power_cut_text(*outcome.power_cut);
    }
  }
  if (more > 0) text += "; and " + std::to_string(more) + " more fault(s) at calls";
  return text;
}

}  // namespace

std::string call_fault_text(const RunRecord& run) {
  if (run.planned.call_fault == CallFault::power_cut && run.crash_call) {
    return std::string(run.crashed ? "cut the power right after call " : "ran call ") +
           std::to_string(run.crash_call->index) + ", " + run.crash_call->text +
           (run.crashed ? "" : ", and cut the power as it ended");
  }
  if (run.crashed && run.crash_call) {
    return std::string("killed right ") +
           (run.planned.call_fault == CallFault::crash_after ? "after" : "before") + " call " +
           std::to_string(run.crash_call->index) + ", " + run.crash_call->text;
  }
  if (run.failed_call) {
    return "call " + std::to_string(run.failed_call->index) + ", " + run.failed_call->text +
           ", failed with " + std::string(error_name(run.error_given));
  }
  return "";
}

std::string power_cut_text(const PowerCutRecord& cut) {
  constexpr std::size_t most_named = 4;
  if (cut.set_back.empty()) return "set no file back";
  std::string text = "set back ";
  for (std::size_t i = 0; i < cut.set_back.size() && i < most_named; ++i) {
    const common::SetBack& file = cut.set_back[i];
    text += (i == 0 ? "" : ", ") + file.path.string() + " (" + std::to_string(file.size_before) +
            " -> " + std::to_string(file.size_after) + " bytes)";
  }
  if (cut.set_back.size() > most_named) {
    text += " and " + std::to_string(cut.set_back.size() - most_named) + " more file(s)";
  }
  return text;
}

std::string_view kind_name(ViolationKind kind) {
  switch (kind) {
    case ViolationKind::lost:
      return "lost";
    case ViolationKind::repeated:
      return "repeated";
    case ViolationKind::misdelivered:
      return "misdelivered";
    case ViolationKind::corrupted:
      return "corrupted";
    case ViolationKind::status:
      return "status";
    case ViolationKind::hung:
      return "hung";
    case ViolationKind::held:
      return "held";
    case ViolationKind::marker:
      return "marker";
    case ViolationKind::phantom:
      return "phantom";
  }
  return "?";
}

std::vector<Violation> judge(const Plan& plan, const HistoryOutcome& outcome) {
  std::vector<Violation> found;
  // Stopped by the exploration's end, not by anything the product did.
  if (outcome.cut_short) return found;
  const bool a_call_failed =
      std::any_of(outcome.runs.begin(), outcome.runs.end(),
                  [](const RunRecord& run) { return run.failed_call.has_value(); });
  // Message number -> its recipient and body, from the plan.
  std::map<int, const Operation*> sent;
  for (const Operation& op : plan.operations)
    if (op.command == Command::deliver) sent.emplace(op.message, &op);

  std::map<int, std::vector<std::size_t>> shown_by;  // any hook run
  std::set<int> shown_before_the_drain;
  std::map<int, std::vector<std::size_t>> shown_by_completed;  // completed hook runs
  // Agents with a hook run whose output passed the output limit: a body may lie beyond it.
  std::set<int> past_limit_agents;
  for (std::size_t i = 0; i < outcome.runs.size(); ++i) {
    const RunRecord& run = outcome.runs[i];
    if (run.ending == Ending::hung) {
      found.push_back(
          {ViolationKind::hung,
           run.message != 0 ? std::vector{run.message} : std::vector<int>{},
           {i},
           run_name(outcome, i) + " was still going at the " +
               common::child_process::describe_time_limit(run.transcript.ending.time_bound) +
               " bound, not held stopped"});
    }
    if (run.ending == Ending::output_held) {
      found.push_back(
          {ViolationKind::held,
           run.message != 0 ? std::vector{run.message} : std::vector<int>{},
           {i},
           run_name(outcome, i) + " ended, but " + holders_text(run) +
               " held its output open until the " +
               common::child_process::describe_time_limit(run.transcript.ending.time_bound) +
               " bound"});
    }
    // A run whose own call was failed may fail; so may a deliver beside a kill, a pause or
    // another run's failed call: it says so, stores nothing (else it is a phantom), and its
    // sender tries again. A hook may not: whatever the history did, its store must still serve.
    if (run.ending == Ending::completed && run.exit_status() != 0 && !run.failed_call &&
        (is_hook(run) || !(outcome.anything_killed_or_paused || a_call_failed))) {
      found.push_back({ViolationKind::status,
                       run.message != 0 ? std::vector{run.message} : std::vector<int>{},
                       {i},
                       run_name(outcome, i) + " completed with " + exit_text(run) +
                           ", stderr: " + excerpt(run.transcript.standard_error.kept)});
    }
    if (!is_hook(run)) continue;
    if (run.past_output_limit()) past_limit_agents.insert(run.agent);
    // A killed run's reply shows its messages only when it is whole; a torn reply shows nothing,
    // and a torn body in it is the kill's doing, not the product's.
    const bool killed = run.ending == Ending::killed;
    if (killed && !reply_complete(run.output())) continue;
    std::map<int, bool> in_this_run;
    for (const std::string_view body : shown_bodies(run.output())) {
      const std::optional<int> number = body_number(body);
      const auto message = number ? sent.find(*number) : sent.end();
      if (message == sent.end() || body != message_body(plan.seed, *number)) {
        // A fragment (a preview of a body's head, say) is no body: what counts of the message
        // is whether it is shown whole somewhere.
        if (!has_body_form(body)) continue;
        // Cut by the output limit: the rest of it was written but not kept.
        const bool cut_at_limit =
            run.past_output_limit() &&
            body.data() + body.size() == run.output().data() + run.output().size();
        if (killed || cut_at_limit) continue;
        found.push_back({ViolationKind::corrupted,
                         number ? std::vector{*number} : std::vector<int>{},
                         {i},
                         run_name(outcome, i) + " showed " + excerpt(body) +
                             ", which is no body that was sent"});
        continue;
      }
      if (message->second->agent != run.agent) {
        found.push_back({ViolationKind::misdelivered,
                         {*number},
                         {i},
                         run_name(outcome, i) + " showed message " + std::to_string(*number) +
                             ", sent to " + agent_name(message->second->agent)});
      }
      in_this_run[*number] = true;
    }
    for (const auto& [number, yes] : in_this_run) {
      shown_by[number].push_back(i);
      if (run.phase == Phase::history) shown_before_the_drain.insert(number);
      if (run.ending == Ending::completed) shown_by_completed[number].push_back(i);
    }
  }

  for (std::size_t i = 0; i < outcome.runs.size(); ++i) {
    const RunRecord& run = outcome.runs[i];
    if (run.command != Command::deliver || run.ending != Ending::completed ||
        run.exit_status() == 0 || !shown_by.contains(run.message)) {
      continue;
    }
    found.push_back({ViolationKind::phantom,
                     {run.message},
                     {i, shown_by.at(run.message).front()},
                     "message " + std::to_string(run.message) + " to " + agent_name(run.agent) +
                         ": " + run_name(outcome, i) + " completed with " + exit_text(run) +
                         " (stderr: " + excerpt(run.transcript.standard_error.kept) + "), yet " +
                         run_name(outcome, shown_by.at(run.message).front()) + " showed it"});
  }
  for (std::size_t i = 0; i < outcome.runs.size(); ++i) {
    const RunRecord& run = outcome.runs[i];
    if (run.command != Command::deliver || run.ending != Ending::completed ||
        run.exit_status() != 0 || shown_by.contains(run.message) ||
        past_limit_agents.contains(run.agent)) {
      continue;
    }
    found.push_back({ViolationKind::lost,
                     {run.message},
                     {i},
                     "message " + std::to_string(run.message) + " to " + agent_name(run.agent) +
                         ": " + run_name(outcome, i) +
                         " exited 0, and no hook run showed it by the end of the drain"});
  }
  for (const auto& [number, runs] : shown_by_completed) {
    // A hook whose own call at the store was failed may have shown its messages and then not
    // been able to mark them: they may come once more, as vek shows messages it cannot reserve
    // on a full disk (at least once under an I/O error). Two showings by other runs still repeat.
    // A power cut may take the flags of messages shown before it: they may come once more after
    // it (at least once across a power loss). Two showings on one side of it still repeat.
    const auto unhindered = [&](bool after_the_cut) {
      return std::count_if(runs.begin(), runs.end(), [&](std::size_t run) {
        const RunRecord& record = outcome.runs[run];
        const bool after = outcome.power_cut && record.start >= outcome.power_cut->at;
        return !record.failed_call.has_value() && after == after_the_cut;
      });
    };
    if (unhindered(false) < 2 && unhindered(true) < 2) continue;
    std::string names;
    for (const std::size_t run : runs)
      names += (names.empty() ? "" : ", ") + run_name(outcome, run);
    found.push_back({ViolationKind::repeated,
                     {number},
                     runs,
                     "message " + std::to_string(number) + " was shown by " +
                         std::to_string(runs.size()) + " completed hook runs: " + names});
  }
  // At quiescence, a message that was stored (its deliver exited 0) and not shown must have the
  // sentinel up: a host that checks only when it sees the sentinel would never get it.
  for (std::size_t agent = 0; agent < outcome.has_messages_at_quiescence.size(); ++agent) {
    if (outcome.has_messages_at_quiescence[agent]) continue;
    std::vector<int> waiting;
    std::vector<std::size_t> senders;
    for (std::size_t i = 0; i < outcome.runs.size(); ++i) {
      const RunRecord& run = outcome.runs[i];
      if (run.command == Command::deliver && run.phase == Phase::history &&
          run.agent == static_cast<int>(agent) && run.ending == Ending::completed &&
          run.exit_status() == 0 && !shown_before_the_drain.contains(run.message)) {
        waiting.push_back(run.message);
        senders.push_back(i);
      }
    }
    if (waiting.empty()) continue;
    std::string numbers;
    for (const int number : waiting)
      numbers += (numbers.empty() ? "" : ", ") + std::to_string(number);
    found.push_back({ViolationKind::marker, waiting, senders,
                     agent_name(static_cast<int>(agent)) +
                         ": .has-messages was absent once every run had ended, while message(s) " +
                         numbers + " had been stored and not shown"});
  }
  for (std::size_t agent = 0; agent < outcome.markers.size(); ++agent) {
    const DrainMarkers& markers = outcome.markers[agent];
    const std::string perch = agent_name(static_cast<int>(agent));
    const auto marker = [&](bool broken, const std::string& what) {
      if (broken) found.push_back({ViolationKind::marker, {}, {}, perch + ": " + what});
    };
    marker(markers.has_messages_after_check,
           ".has-messages is still present after the drain's final hook-check");
    marker(!markers.idle_ready_after_idle, ".idle-ready is absent after the final hook-idle");
    marker(markers.idle_ready_after_check,
           ".idle-ready is still present after the final hook-check");
  }
  for (const std::string& unreadable : outcome.unreadable_markers)
    found.push_back({ViolationKind::marker, {}, {}, "a marker that cannot be read: " + unreadable});
  std::stable_sort(found.begin(), found.end(), [](const Violation& a, const Violation& b) {
    return rank(a.kind) < rank(b.kind);
  });
  // Each names the faults at calls met up to its last run's end; a message lost or a marker
  // wrong by the end of the drain names all of them (what took it may have come after).
  for (Violation& violation : found) {
    std::optional<std::chrono::microseconds> until;
    const bool by_the_end =
        violation.kind == ViolationKind::lost || violation.kind == ViolationKind::marker;
    for (const std::size_t run : violation.runs) {
      if (by_the_end) break;
      until = std::max(until.value_or(std::chrono::microseconds::min()), outcome.runs[run].end);
    }
    violation.detail += faults_met(outcome, until);
  }
  return found;
}

}  // namespace explore
