/*
 * Renders findings and tallies as text for people or as JSON, one object per line. The human and
 * JSON forms of a finding are built from the same pieces: the heading, the timeline, the
 * transcripts and the replay command. Timeline and transcripts both take their runs from
 * shown_runs, so a run has the same number in each. The functions return strings and leave the
 * printing to their caller.
 */
#include "explore/report.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "explore/body.hpp"
#include "support/evidence/run_transcript.hpp"

namespace explore {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// Gives milliseconds with one decimal: 1234 microseconds become "1.2".
std::string milliseconds_text(microseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(time.count()) / 1000.0);
  return text;
}

// A planned fault that never met the run: it had ended first, or never came to the call. The
// replay line keeps it, so the timeline says it did nothing.
std::string missed_fault_text(const RunRecord& run) {
  // Returns an empty text when nothing was missed. An operation can carry a timed fault and a
  // fault at a call, so up to two parts are joined with a comma.
  const Operation& planned = run.planned;
  std::string missed;
  const auto add = [&missed](const std::string& text) {
    missed += (missed.empty() ? "" : ", ") + text;
  };
  // A run that was cut short or never started says nothing about whether its fault would have met
  // it, so none is called missed.
  if (run.ending != Ending::cut_short && run.ending != Ending::not_started) {
    if (planned.fault == Fault::kill && run.ending != Ending::killed) {
      add("kill at " + moment_text(planned.fault_at_us) + " ms missed: it had ended");
    }
    if (planned.fault == Fault::pause && !run.paused) {
      add("pause at " + moment_text(planned.fault_at_us) + " ms missed: it had ended");
    }
    // A run killed in some other way before it came to the call is left out, because "it made
    // fewer calls" would then give the wrong reason.
    if ((planned.call_fault == CallFault::crash_before ||
         planned.call_fault == CallFault::crash_after) &&
        !run.crashed && run.ending != Ending::killed) {
      add("kill at call " + std::to_string(planned.call) + " missed: it made fewer calls");
    }
    // crash_call is set once the run has come to the call the cut was planned at, so an empty one
    // means the call never came.
    if (planned.call_fault == CallFault::power_cut && !run.crash_call &&
        run.ending != Ending::killed) {
      add("power cut at call " + std::to_string(planned.call) + " missed: it made fewer calls");
    }
    // Unlike the two cases above, a killed run is reported here too, with the kill as its reason.
    if (planned.call_fault == CallFault::fail && !run.failed_call) {
      add("failure of " + planned.call_name + " call " + std::to_string(planned.call) +
          (run.ending == Ending::killed ? " missed: it was killed first"
                                        : " missed: it made fewer such calls"));
    }
  }
  return missed;
}

// Joins what befell the run, the fault at a call first and the missed faults last. The result is
// empty for a run without faults, and the caller must then leave out the separator. A drain run is
// only called "drain".
std::string fault_text(const RunRecord& run) {
  const Operation* planned = &run.planned;
  if (run.phase == Phase::drain) return "drain";
  std::string text = call_fault_text(run);
  const auto add = [&text](const std::string& more) {
    if (!more.empty()) text += (text.empty() ? "" : ", ") + more;
  };
  // The power cut is tested first because a run it killed may also end as killed, and would then
  // be shown with the planned moment of a kill it never met. A crashed run is left out of the
  // second case for the same reason: its kill came at a call, not at fault_at_us.
  if (run.cut_by_power) {
    add("killed by the power cut");
  } else if (run.ending == Ending::killed && !run.crashed) {
    add("killed at " + moment_text(planned->fault_at_us) + " ms");
  }
  if (run.paused) {
    add("paused at " + moment_text(planned->fault_at_us) + " ms for " +
        moment_text(planned->fault_length_us) + " ms");
  }
  // fault_length_us serves both faults: the length of a pause, and the delay before a stalled host
  // reads.
  if (run.stalled) add("host read after " + moment_text(planned->fault_length_us) + " ms");
  add(missed_fault_text(run));
  return text;
}

// Only a completed run gets past the switch; the other endings are fully told by their words. A
// completed run reads "exit 0" or "signal 11", with a note on the output that was not kept, if
// any.
std::string ending_text(const RunRecord& run) {
  switch (run.ending) {
    case Ending::killed:
      return "killed";
    case Ending::hung:
      return "hung";
    case Ending::output_held:
      return "output held open";
    case Ending::not_started:
      return "not started";
    case Ending::cut_short:
      return "cut short: the exploration's time was up";
    case Ending::completed:
      break;
  }
  // The judgement read only what was kept: a message past it is neither shown nor lost.
  const std::string past_limit = run.past_output_limit()
                                     ? ", stdout past the output limit (" +
                                           std::to_string(run.stdout_dropped) + " bytes not kept)"
                                     : "";
  // A negative exit status means the run has no exit code, so the signal that ended it is shown
  // instead.
  if (run.exit_status() >= 0) return "exit " + std::to_string(run.exit_status()) + past_limit;
  return "signal " + std::to_string(run.transcript.ending.signal) + past_limit;
}

// Drain runs that do just what the one before them did (the checks that wait out a lease, say)
// are shown once, with their count: the same command and agent, ending, output and changes.
bool repeats(const RunRecord& run, const RunRecord& before) {
  // Times are not compared, since two checks that do the same thing still run at different
  // moments. Runs of the history phase never count as repeats, however alike they are.
  if (run.phase != Phase::drain || before.phase != Phase::drain) return false;
  if (run.command != before.command || run.agent != before.agent) return false;
  if (run.ending != before.ending || run.exit_status() != before.exit_status()) return false;
  const support::ProductRunRecord& a = run.transcript;
  const support::ProductRunRecord& b = before.transcript;
  if (a.ending.kind != b.ending.kind || a.ending.signal != b.ending.signal) return false;
  // The totals are compared as well as the kept bytes: two outputs past the limit can agree in all
  // that was kept and still differ in length.
  if (a.standard_output.kept != b.standard_output.kept ||
      a.standard_output.total() != b.standard_output.total() ||
      a.standard_error.kept != b.standard_error.kept ||
      a.standard_error.total() != b.standard_error.total()) {
    return false;
  }
  // A run that left processes behind is always shown by itself, even next to another that did the
  // same.
  if (!a.left_running.empty() || !b.left_running.empty()) return false;
  // Both runs or neither must have a listing, which is what makes it right to dereference b's
  // below after testing only a's. Two runs without a listing count as alike.
  if (a.home_changes.has_value() != b.home_changes.has_value()) return false;
  return !a.home_changes || support::render_changes(*a.home_changes, "") ==
                                support::render_changes(*b.home_changes, "");
}

// The runs as shown: [first, last] of each, a run alone or a run and those that repeat it.
std::vector<std::pair<std::size_t, std::size_t>> shown_runs(const HistoryOutcome& outcome) {
  // The spans are in order and cover each run exactly once, with indexes from 0. If runs 3 and 4
  // repeat run 2, five runs give {0,0}, {1,1}, {2,4}.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t i = 0; i < outcome.runs.size(); ++i) {
    // Each run is compared with the first of the span, not with its neighbour, because the first
    // is the one whose transcript stands for all of them.
    if (!spans.empty() && repeats(outcome.runs[i], outcome.runs[spans.back().first])) {
      spans.back().second = i;
    } else {
      spans.emplace_back(i, i);
    }
  }
  return spans;
}

// The runs under way while run `i` was: their work shows in its listing of the home too.
std::string overlap_note(const HistoryOutcome& outcome, std::size_t i) {
  // Returns an empty note when the run had the home to itself.
  const RunRecord& run = outcome.runs[i];
  std::vector<std::size_t> beside;
  for (std::size_t j = 0; j < outcome.runs.size(); ++j) {
    const RunRecord& other = outcome.runs[j];
    // Two runs overlap when each starts before the other ends: 0 to 10 ms and 5 to 20 ms do, while
    // a run that starts at the very moment another ends does not. The numbers stored count from 1,
    // as in the timeline.
    if (j != i && other.start < run.end && run.start < other.end) beside.push_back(j + 1);
  }
  if (beside.empty()) return "";
  // Bursts can put many runs side by side, so only the first six are named: with eight the note
  // lists six and adds "and 2 more".
  constexpr std::size_t named = 6;
  std::string note = beside.size() == 1 ? "run " : "runs ";
  for (std::size_t k = 0; k < std::min(beside.size(), named); ++k)
    note += (k == 0 ? "" : ", ") + std::to_string(beside[k]);
  if (beside.size() > named) note += " and " + std::to_string(beside.size() - named) + " more";
  return note + (beside.size() == 1 ? " ran beside it: its changes show here too"
                                    : " ran beside it: their changes show here too");
}

// Makes one shell word of the text, and leaves it unquoted when it holds nothing but letters,
// digits and a few harmless signs.
std::string shell_quoted(std::string_view text) {
  // An empty text must not pass as plain, or the argument would vanish from the command line; it
  // becomes a pair of quotes. The cast is needed because isalnum is undefined for negative values,
  // which a plain char can have.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  // Within single quotes the shell gives meaning only to the closing quote, so each quote in the
  // text closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (const char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Each run's transcript, numbered as in the timeline; a run that repeats the one before it is
// named, not shown again.
std::string transcripts(const HistoryOutcome& outcome) {
  // The loop below would give an empty text for no runs, so that case is left to the support
  // library's own rendering.
  if (outcome.runs.empty()) return support::render_product_runs({});
  std::string text;
  const std::size_t count = outcome.runs.size();
  for (const auto& [first, last] : shown_runs(outcome)) {
    // A copy, because the note about overlapping runs is added to it and the outcome must stay as
    // it is.
    support::ProductRunRecord shown = outcome.runs[first].transcript;
    if (shown.home_changes) shown.home_changes_note = overlap_note(outcome, first);
    text += support::render_product_run(shown, first + 1, count);
    if (last == first) continue;
    // For the span {2,4} of six runs this gives "product runs 4 to 5 of 6: as run 3". The count is
    // that of all runs, not of the spans shown.
    text += (last == first + 1 ? "product run " + std::to_string(last + 1)
                               : "product runs " + std::to_string(first + 2) + " to " +
                                     std::to_string(last + 1)) +
            " of " + std::to_string(count) + ": as run " + std::to_string(first + 1) + "\n";
  }
  return text;
}

// Describes the plan as it stands now. The same text serves a finding still being shrunk, which
// may be shown when the program is interrupted, and one that is done.
std::string history_heading(const Finding& finding) {
  std::string text =
      std::string(finding.complete ? "smallest history: "
                                   : "smallest history so far (not done shrinking): ") +
      std::to_string(finding.plan.operations.size()) + " operations, " +
      std::to_string(finding.plan.agents) + " agent(s)";
  // Only the counts are compared, so a shrinking that changed other parts of the plan, but no
  // count, is not mentioned.
  if (finding.original_operations != finding.plan.operations.size() ||
      finding.original_agents != finding.plan.agents) {
    text += " (shrunk from " + std::to_string(finding.original_operations) + " operations, " +
            std::to_string(finding.original_agents) + " agent(s))";
  }
  // While the finding is not complete its evidence has not been gathered, so a false `reproduced`
  // says nothing yet.
  if (finding.complete && !finding.reproduced) {
    text += "; it did not violate again in " + std::to_string(replay_tries) +
            " runs for its evidence (timing varies, or the time ran out): ";
    // The shrinking's runs are made with describe_end_state on, so an empty end state is taken as
    // the sign that the outcome is still the one of the history as first found.
    text += finding.outcome.end_state.empty()
                ? "the evidence below is of the run that found it, without the home's end state"
                : "the evidence below is of its last run that violated, while it was shrunk";
  }
  return text;
}

// Seconds with one decimal: 2340 ms read "found after 2.3 s".
std::string found_after_text(const Finding& finding) {
  char text[64];
  std::snprintf(text, sizeof text, "found after %.1f s",
                std::chrono::duration<double>(finding.found_after).count());
  return text;
}

// A large body by its head and tail: its number and its checksum are what tell it apart.
std::string body_for_display(const std::string& body) {
  // Up to 96 bytes are shown whole. A body of 5000 bytes becomes its first 48, "...(5000
  // bytes)..." and its last 24.
  constexpr std::size_t shown = 96;
  if (body.size() <= shown) return body;
  return body.substr(0, 48) + "...(" + std::to_string(body.size()) + " bytes)..." +
         body.substr(body.size() - 24);
}

// The bodies are made again from the plan's seed and the message's number, not read from a run, so
// they show what was sent even where the run shows it damaged or not at all. The plan must
// therefore keep the seed its history ran with.
std::string messages_text(const Finding& finding, const Violation& violation) {
  std::string text;
  for (const int number : violation.messages)
    text += "  message " + std::to_string(number) + ": " +
            body_for_display(message_body(finding.plan.seed, number)) + "\n";
  return text;
}

}  // namespace

// Draws one line per span of shown_runs, with a bar scaled so that the latest end of any run falls
// at the right edge.
std::string render_timeline(const HistoryOutcome& outcome) {
  constexpr int bar_width = 40;
  // Starts at 1 and not 0, because column() divides by it and a history may have no runs or no
  // measurable time.
  microseconds last{1};
  for (const RunRecord& run : outcome.runs)
    last = std::max(last, run.end);
  std::ostringstream out;
  out << "    run  command     agent            msg   start ms    end ms  |"
      << std::string(bar_width, ' ') << "|  fault, ending\n";
  for (const auto& [first, last_alike] : shown_runs(outcome)) {
    const RunRecord& run = outcome.runs[first];
    // A folded span is drawn from the start of its first run to the end of its last, so its bar
    // also covers the gaps between them.
    const RunRecord& until = outcome.runs[last_alike];
    std::string bar(bar_width, ' ');
    // Maps a moment to columns 0 to 39. With a latest end of 200 ms, a run from 50 to 100 ms fills
    // columns 10 to 20. The latest end itself would give 40, one past the bar, hence the cap.
    const auto column = [&](microseconds at) {
      return std::min<long>(bar_width - 1,
                            static_cast<long>(at.count() * bar_width / last.count()));
    };
    // Both ends are included, so a run too short to reach a second column still gets one mark. A
    // run both paused and killed is drawn as killed.
    for (long c = column(run.start); c <= column(until.end); ++c)
      bar[static_cast<std::size_t>(c)] = run.ending == Ending::killed ? 'x'
                                         : run.paused                 ? '~'
                                                                      : '=';
    const std::string number =
        last_alike == first ? std::to_string(first + 1)
                            : std::to_string(first + 1) + "-" + std::to_string(last_alike + 1);
    char line[160];
    // snprintf cuts a line that is too long instead of writing past the buffer. The temporary
    // strings live until the call is over, so their c_str() pointers hold. Message number 0 stands
    // for no message and leaves the cell blank.
    std::snprintf(line, sizeof line, "  %5s  %-10s  %-15s  %4s  %9s  %9s  ", number.c_str(),
                  std::string(command_name(run.command)).c_str(), agent_name(run.agent).c_str(),
                  run.message != 0 ? std::to_string(run.message).c_str() : "",
                  milliseconds_text(run.start).c_str(), milliseconds_text(until.end).c_str());
    out << line << "|" << bar << "|  ";
    std::string fault = fault_text(run);
    // Only drain runs are folded, so the fault text is never empty here: three alike read "drain,
    // 3 alike, exit 0".
    if (last_alike != first) fault += ", " + std::to_string(last_alike - first + 1) + " alike";
    out << (fault.empty() ? "" : fault + ", ") << ending_text(run) << "\n";
  }
  return out.str();
}

// Path and plan are both quoted, so the line can be pasted into a shell. The vek is named outright
// so that the replay does not depend on HOOK_CHAIN_VEK or on the built-in path.
std::string replay_command(const Plan& plan, const std::filesystem::path& product) {
  return "hook_chain_explore --vek " + shell_quoted(product.string()) + " --replay " +
         shell_quoted(plan_text(plan));
}

// The violations and their messages come first, then the timeline with the evidence behind it, and
// last the replay line, where it is easy to find after long transcripts.
std::string human_finding(const Finding& finding, const std::filesystem::path& product) {
  std::ostringstream out;
  for (const Violation& violation : finding.violations) {
    out << "violation: " << kind_name(violation.kind) << ": " << violation.detail << "\n"
        << messages_text(finding, violation);
  }
  out << found_after_text(finding) << "\n";
  out << "\n" << history_heading(finding) << "\n" << render_timeline(finding.outcome) << "\n";
  out << transcripts(finding.outcome);
  out << finding.outcome.end_state;
  // An empty end state does not end with a newline either, so the replay line is set off by a
  // blank line in that case too.
  if (!finding.outcome.end_state.ends_with('\n')) out << "\n";
  out << "\nreplay: " << replay_command(finding.plan, product) << "\n";
  return out.str();
}

// Gives one object per violation, each complete by itself: the plan, replay, timeline and evidence
// are repeated in each, so a reader can handle any line alone. The costly texts are rendered once,
// before the loop. A finding without violations gives an empty string.
std::string json_finding(const Finding& finding, const std::filesystem::path& product) {
  std::string lines;
  const std::string timeline = render_timeline(finding.outcome);
  const std::string evidence = transcripts(finding.outcome) + finding.outcome.end_state;
  for (const Violation& violation : finding.violations) {
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    for (const int number : violation.messages)
      messages.push_back({{"number", number}, {"body", message_body(finding.plan.seed, number)}});
    // "kind" is this violation's own kind, while "sought" is the one the shrinking held on to;
    // they differ when a history breaks more than one rule. The ordered type writes the keys in
    // the order given here.
    nlohmann::ordered_json object = {
        {"type", "violation"},
        {"kind", kind_name(violation.kind)},
        {"sought", kind_name(finding.kind)},
        {"reproduced", finding.reproduced},
        {"found_after_ms",
         std::chrono::duration_cast<std::chrono::milliseconds>(finding.found_after).count()},
        {"detail", violation.detail},
        {"messages", messages},
        {"history", history_heading(finding)},
        {"plan", plan_text(finding.plan)},
        {"replay", replay_command(finding.plan, product)},
        {"timeline", timeline},
        {"evidence", evidence},
    };
    if (finding.outcome.kept_home) object["kept_home"] = finding.outcome.kept_home->string();
    // The indent of -1 keeps the object on one line. Product output and corrupted bodies may hold
    // bytes that are not UTF-8, for which dump would throw by default; the replace handler writes
    // a replacement character instead.
    lines += object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  return lines;
}

// sigabbrev_np gives the name without its prefix, "TERM" for 15, and null for a number it does not
// know, which is then shown as a number.
std::string signal_name(int signal_number) {
  const char* name = ::sigabbrev_np(signal_number);
  return name == nullptr ? "signal " + std::to_string(signal_number) : "SIG" + std::string(name);
}

// An interrupted_by of 0 means that no signal ended the run. `found` decides between the two
// closings, so the caller must pass it in step with the tally.
std::string human_summary(const Tally& tally, std::uint64_t seed, bool found,
                          const support::ProductChoice& vek, int interrupted_by) {
  const std::string ending =
      interrupted_by == 0 ? "\n" : "; interrupted by " + signal_name(interrupted_by) + "\n";
  std::ostringstream out;
  out << "vek " << vek.path.string() << " (" << vek.reason << ")\n";
  out << "seed " << seed << ": " << tally.histories << " histories, " << tally.product_runs
      << " product runs (" << tally.kills << " killed, " << tally.pauses << " paused, "
      << tally.stalls << " read late, " << tally.crash_points << " killed at a call, "
      << tally.failed_calls << " with a call failed), " << tally.power_cuts << " power cuts, "
      << tally.messages_sent << " messages sent, " << tally.messages_shown << " shown";
  if (tally.past_output_limit > 0) {
    out << ", " << tally.past_output_limit << " runs wrote past the output limit";
  }
  const Landing landed = tally.all_landings();
  out << "; " << landed.landed << " of " << tally.all_landings().planned
      << " planned faults met a running process";
  // The test keeps a run without planned faults from dividing by zero. The division drops the
  // fraction: 2 of 3 is shown as 66%.
  if (landed.planned > 0) out << " (" << landed.landed * 100 / landed.planned << "%)";
  out << ": ";
  if (!found) return out.str() + "no violation" + ending;
  std::string kinds;
  // Tally::report fills these counts from a single finding and clears the earlier ones, whereas
  // violating_histories counts over the whole run, so the two numbers need not agree.
  for (const auto& [kind, count] : tally.violations)
    kinds +=
        (kinds.empty() ? "" : ", ") + std::to_string(count) + " " + std::string(kind_name(kind));
  return out.str() + "violations reported: " + kinds + " (" +
         std::to_string(tally.violating_histories) + " violating histories)" + ending;
}

std::string json_summary(const Tally& tally, std::uint64_t seed, const support::ProductChoice& vek,
                         int interrupted_by) {
  nlohmann::ordered_json violations = nlohmann::ordered_json::object();
  // Walks all the kinds and not only those in the tally, so each key is present in every summary,
  // with 0 where nothing was found. The landings below are done the same way.
  for (const ViolationKind kind : all_violation_kinds) {
    const auto count = tally.violations.find(kind);
    violations[std::string(kind_name(kind))] = count == tally.violations.end() ? 0 : count->second;
  }
  nlohmann::ordered_json landings = nlohmann::ordered_json::object();
  for (const PlannedFault fault : all_planned_faults) {
    const auto found = tally.landings.find(fault);
    const Landing landing = found == tally.landings.end() ? Landing{} : found->second;
    landings[std::string(planned_fault_name(fault))] = {{"planned", landing.planned},
                                                        {"landed", landing.landed}};
  }
  // The seed is written as a string because many JSON readers hold numbers as doubles, which are
  // exact only up to 2^53, and a seed can use all 64 bits. A rounded seed would start a different
  // exploration.
  nlohmann::ordered_json summary = {
      {"type", "summary"},
      {"seed", std::to_string(seed)},
      {"vek", vek.path.string()},
      {"vek_from", vek.reason},
      {"histories", tally.histories},
      {"product_runs", tally.product_runs},
      {"kills", tally.kills},
      {"pauses", tally.pauses},
      {"stalls", tally.stalls},
      {"crash_points", tally.crash_points},
      {"failed_calls", tally.failed_calls},
      {"power_cuts", tally.power_cuts},
      {"messages_sent", tally.messages_sent},
      {"messages_shown", tally.messages_shown},
      {"past_output_limit", tally.past_output_limit},
      {"faults_planned", tally.all_landings().planned},
      {"faults_landed", tally.all_landings().landed},
      {"landings", landings},
      {"violating_histories", tally.violating_histories},
      {"violations", violations},
  };
  // The key is there only after a signal, so its presence alone tells a reader that the run was
  // interrupted.
  if (interrupted_by != 0) summary["interrupted"] = signal_name(interrupted_by);
  return summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Takes the values as getenv returns them, with null for a variable that is not set. An empty
// NO_COLOR counts as not set, and only a TERM of exactly "dumb" asks for plain output.
bool wants_plain_terminal(const char* term, const char* no_color) {
  return (term != nullptr && std::string_view(term) == "dumb") ||
         (no_color != nullptr && *no_color != '\0');
}

std::string progress_line(const Tally& tally, std::chrono::steady_clock::duration elapsed,
                          std::chrono::steady_clock::duration left) {
  // At least a millisecond is assumed, so the rate stays finite when the line is made right at the
  // start: 5 runs after no time at all read 5000.0 a second.
  const double seconds = std::max(1e-3, std::chrono::duration<double>(elapsed).count());
  const std::uint64_t violations = tally.violating_histories;
  char line[160];
  // The casts match the arguments to the format, because the types behind uint64_t and the
  // seconds' count differ between platforms. The time left is cut to whole seconds, so 1.9 s shows
  // as 1.
  std::snprintf(
      line, sizeof line,
      "histories %llu, %.1f product runs/s, violating histories %llu, %lld s left",
      static_cast<unsigned long long>(tally.histories),
      static_cast<double>(tally.product_runs) / seconds,
      static_cast<unsigned long long>(violations),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(left).count()));
  return line;
}

}  // namespace explore
