// What a sweep prints: each violating point as it comes, with its replay, and the count of
// points and violations at the end; human or one JSON object per line.
#pragma once

#include <filesystem>
#include <string>

#include "explore/sweep.hpp"

namespace explore {

std::string human_sweep_finding(const SweepFinding& finding, const std::filesystem::path& product);
// {"type":"sweep_violation","history":...,"kinds":[...],"details":[...],"plan":...,"replay":...}
std::string json_sweep_finding(const SweepFinding& finding, const std::filesystem::path& product);

std::string human_sweep_summary(const SweepResult& result);
// {"type":"sweep","points":...,"points_by_history":{NAME:N,...},"calls":...,
//  "violating_points":...,"complete":...}
std::string json_sweep_summary(const SweepResult& result);

}  // namespace explore
