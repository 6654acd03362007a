#include "report.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>

#include "body.hpp"
#include "run_transcript.hpp"

namespace explore {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

std::string milliseconds_text(microseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(time.count()) / 1000.0);
  return text;
}

std::string fault_text(const RunRecord& run) {
  const Operation* planned = &run.planned;
  if (run.phase == Phase::drain) return "drain";
  if (const std::string at_call = call_fault_text(run); !at_call.empty()) return at_call;
  if (run.ending == Ending::killed) return "killed at " + moment_text(planned->fault_at_us) + " ms";
  if (run.paused) {
    return "paused at " + moment_text(planned->fault_at_us) + " ms for " +
           moment_text(planned->fault_length_us) + " ms";
  }
  if (run.stalled) return "host read after " + moment_text(planned->fault_length_us) + " ms";
  return "";
}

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
  if (run.exit_status() >= 0) return "exit " + std::to_string(run.exit_status());
  return "signal " + std::to_string(run.transcript.ending.signal);
}

std::string shell_quoted(std::string_view text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (const char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<hook_chain::ProductRunRecord> transcripts(const HistoryOutcome& outcome) {
  std::vector<hook_chain::ProductRunRecord> runs;
  for (const RunRecord& run : outcome.runs)
    runs.push_back(run.transcript);
  return runs;
}

std::string history_heading(const Finding& finding) {
  std::string text =
      std::string(finding.complete ? "smallest history: "
                                   : "smallest history so far (not done shrinking): ") +
      std::to_string(finding.plan.operations.size()) + " operations, " +
      std::to_string(finding.plan.agents) + " agent(s)";
  if (finding.original_operations != finding.plan.operations.size() ||
      finding.original_agents != finding.plan.agents) {
    text += " (shrunk from " + std::to_string(finding.original_operations) + " operations, " +
            std::to_string(finding.original_agents) + " agent(s))";
  }
  if (finding.complete && !finding.reproduced) {
    text +=
        "; it did not violate again when run for its evidence (timing varies, or the time ran "
        "out): the evidence below is of the run that found it, without the home's end state";
  }
  return text;
}

// A large body by its head and tail: its number and its checksum are what tell it apart.
std::string body_for_display(const std::string& body) {
  constexpr std::size_t shown = 96;
  if (body.size() <= shown) return body;
  return body.substr(0, 48) + "...(" + std::to_string(body.size()) + " bytes)..." +
         body.substr(body.size() - 24);
}

std::string messages_text(const Finding& finding, const Violation& violation) {
  std::string text;
  for (const int number : violation.messages)
    text += "  message " + std::to_string(number) + ": " +
            body_for_display(message_body(finding.plan.seed, number)) + "\n";
  return text;
}

}  // namespace

std::string render_timeline(const HistoryOutcome& outcome) {
  constexpr int bar_width = 40;
  microseconds last{1};
  for (const RunRecord& run : outcome.runs)
    last = std::max(last, run.end);
  std::ostringstream out;
  out << "  run  command     agent            msg   start ms    end ms  |"
      << std::string(bar_width, ' ') << "|  fault, ending\n";
  for (std::size_t i = 0; i < outcome.runs.size(); ++i) {
    const RunRecord& run = outcome.runs[i];
    std::string bar(bar_width, ' ');
    const auto column = [&](microseconds at) {
      return std::min<long>(bar_width - 1,
                            static_cast<long>(at.count() * bar_width / last.count()));
    };
    for (long c = column(run.start); c <= column(run.end); ++c)
      bar[static_cast<std::size_t>(c)] = run.ending == Ending::killed ? 'x'
                                         : run.paused                 ? '~'
                                                                      : '=';
    char line[160];
    std::snprintf(line, sizeof line, "  %3zu  %-10s  %-15s  %4s  %9s  %9s  ", i + 1,
                  std::string(command_name(run.command)).c_str(), agent_name(run.agent).c_str(),
                  run.message != 0 ? std::to_string(run.message).c_str() : "",
                  milliseconds_text(run.start).c_str(), milliseconds_text(run.end).c_str());
    out << line << "|" << bar << "|  ";
    const std::string fault = fault_text(run);
    out << (fault.empty() ? "" : fault + ", ") << ending_text(run) << "\n";
  }
  return out.str();
}

std::string replay_command(const Plan& plan, const std::filesystem::path& product) {
  return "hook_chain_explore --vek " + shell_quoted(product.string()) + " --replay " +
         shell_quoted(plan_text(plan));
}

std::string human_finding(const Finding& finding, const std::filesystem::path& product) {
  std::ostringstream out;
  for (const Violation& violation : finding.violations) {
    out << "violation: " << kind_name(violation.kind) << ": " << violation.detail << "\n"
        << messages_text(finding, violation);
  }
  out << "\n" << history_heading(finding) << "\n" << render_timeline(finding.outcome) << "\n";
  out << hook_chain::render_product_runs(transcripts(finding.outcome));
  out << finding.outcome.end_state;
  if (!finding.outcome.end_state.ends_with('\n')) out << "\n";
  out << "\nreplay: " << replay_command(finding.plan, product) << "\n";
  return out.str();
}

std::string json_finding(const Finding& finding, const std::filesystem::path& product) {
  std::string lines;
  const std::string timeline = render_timeline(finding.outcome);
  const std::string evidence =
      hook_chain::render_product_runs(transcripts(finding.outcome)) + finding.outcome.end_state;
  for (const Violation& violation : finding.violations) {
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    for (const int number : violation.messages)
      messages.push_back({{"number", number}, {"body", message_body(finding.plan.seed, number)}});
    nlohmann::ordered_json object = {
        {"type", "violation"},
        {"kind", kind_name(violation.kind)},
        {"sought", kind_name(finding.kind)},
        {"reproduced", finding.reproduced},
        {"detail", violation.detail},
        {"messages", messages},
        {"history", history_heading(finding)},
        {"plan", plan_text(finding.plan)},
        {"replay", replay_command(finding.plan, product)},
        {"timeline", timeline},
        {"evidence", evidence},
    };
    if (finding.outcome.kept_home) object["kept_home"] = finding.outcome.kept_home->string();
    lines += object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  return lines;
}

std::string signal_name(int signal_number) {
  const char* name = ::sigabbrev_np(signal_number);
  return name == nullptr ? "signal " + std::to_string(signal_number) : "SIG" + std::string(name);
}

std::string human_summary(const Tally& tally, std::uint64_t seed, bool found,
                          const hook_chain::ProductChoice& vek, int interrupted_by) {
  const std::string ending =
      interrupted_by == 0 ? "\n" : "; interrupted by " + signal_name(interrupted_by) + "\n";
  std::ostringstream out;
  out << "vek " << vek.path.string() << " (" << vek.reason << ")\n";
  out << "seed " << seed << ": " << tally.histories << " histories, " << tally.product_runs
      << " product runs (" << tally.kills << " killed, " << tally.pauses << " paused, "
      << tally.stalls << " read late, " << tally.crash_points << " killed at a call, "
      << tally.failed_calls << " with a call failed), " << tally.messages_sent << " messages sent, "
      << tally.messages_shown << " shown";
  if (tally.past_output_limit > 0) {
    out << ", " << tally.past_output_limit << " runs wrote past the output limit";
  }
  const Landing landed = tally.all_landings();
  out << "; " << landed.landed << " of " << tally.all_landings().planned
      << " planned faults met a running process";
  if (landed.planned > 0) out << " (" << landed.landed * 100 / landed.planned << "%)";
  out << ": ";
  if (!found) return out.str() + "no violation" + ending;
  std::string kinds;
  for (const auto& [kind, count] : tally.violations)
    kinds +=
        (kinds.empty() ? "" : ", ") + std::to_string(count) + " " + std::string(kind_name(kind));
  return out.str() + "violations reported: " + kinds + " (" +
         std::to_string(tally.violating_histories) + " violating histories)" + ending;
}

std::string json_summary(const Tally& tally, std::uint64_t seed,
                         const hook_chain::ProductChoice& vek, int interrupted_by) {
  nlohmann::ordered_json violations = nlohmann::ordered_json::object();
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
      {"messages_sent", tally.messages_sent},
      {"messages_shown", tally.messages_shown},
      {"past_output_limit", tally.past_output_limit},
      {"faults_planned", tally.all_landings().planned},
      {"faults_landed", tally.all_landings().landed},
      {"landings", landings},
      {"violating_histories", tally.violating_histories},
      {"violations", violations},
  };
  if (interrupted_by != 0) summary["interrupted"] = signal_name(interrupted_by);
  return summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool wants_plain_terminal(const char* term, const char* no_color) {
  return (term != nullptr && std::string_view(term) == "dumb") ||
         (no_color != nullptr && *no_color != '\0');
}

std::string progress_line(const Tally& tally, std::chrono::steady_clock::duration elapsed,
                          std::chrono::steady_clock::duration left) {
  const double seconds = std::max(1e-3, std::chrono::duration<double>(elapsed).count());
  const std::uint64_t violations = tally.violating_histories;
  char line[160];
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
