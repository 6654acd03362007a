/*
 * Turns the sweep's findings and final counts into text, each in a form for people and as one JSON
 * object on a single line. The functions keep no state and write nothing themselves; each returned
 * string ends in a newline, so results can be written one after another. A finding carries its
 * replay command in both forms.
 */
#include "explore/sweep_report.hpp"

#include <nlohmann/json.hpp>

#include "explore/report.hpp"

namespace explore {

std::string human_sweep_finding(const SweepFinding& finding, const std::filesystem::path& product) {
  std::string text;
  for (const Violation& violation : finding.violations) {
    text += "sweep: " + finding.history + ": " + std::string(kind_name(violation.kind)) + ": " +
            violation.detail + "\n";
  }
  return text + "  replay: " + replay_command(finding.plan, product) + "\n";
}

std::string json_sweep_finding(const SweepFinding& finding, const std::filesystem::path& product) {
  // Parallel arrays: the same index in both belongs to the same violation.
  nlohmann::ordered_json kinds = nlohmann::ordered_json::array();
  nlohmann::ordered_json details = nlohmann::ordered_json::array();
  for (const Violation& violation : finding.violations) {
    kinds.push_back(std::string(kind_name(violation.kind)));
    details.push_back(violation.detail);
  }
  const nlohmann::ordered_json line = {
      {"type", "sweep_violation"},
      {"history", finding.history},
      {"kinds", kinds},
      {"details", details},
      {"plan", plan_text(finding.plan)},
      {"replay", replay_command(finding.plan, product)},
  };
  // An indent of -1 keeps the object on one line. The replace handler puts a replacement character
  // for bytes that are not valid UTF-8, where the default handler would throw and lose the
  // finding.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string human_sweep_summary(const SweepResult& result) {
  std::string by_history;
  for (const auto& [name, points] : result.points_by_history)
    by_history += (by_history.empty() ? "" : ", ") + name + " " + std::to_string(points);
  return "sweep: " + std::to_string(result.points) + " points (" + by_history + ") over " +
         std::to_string(result.calls) + " trapped calls, " +
         std::to_string(result.violating_points) + " violating" +
         (result.cut_short ? "; cut short before every point was tried" : "") + "\n";
}

std::string json_sweep_summary(const SweepResult& result) {
  // Made an object explicitly, so that a sweep with no histories prints {} and not null.
  nlohmann::ordered_json histories = nlohmann::ordered_json::object();
  for (const auto& [name, points] : result.points_by_history)
    histories[name] = points;
  const nlohmann::ordered_json line = {
      {"type", "sweep"},
      {"points", result.points},
      {"points_by_history", histories},
      {"calls", result.calls},
      {"violating_points", result.violating_points},
      {"complete", !result.cut_short},
  };
  return line.dump() + "\n";
}

}  // namespace explore
