// A sandbox home read into a bounded listing by the tree walker: the one place where the walker's
// entries become the listing's entries, for the changes of each product run and the state of a
// failed test's home.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "home_listing.hpp"

namespace hook_chain {

struct HomeSurvey {
  static constexpr std::size_t max_notes = 20;

  HomeListing listing;
  // Relative paths of the regular files named spool.db, at most max_notes.
  std::vector<std::string> spools;
  // Mount points found inside the home (never entered), and walk steps that failed, each as
  // "<relative path>: <description>"; at most max_notes of each, all counted.
  std::vector<std::string> mount_points;
  std::vector<std::string> problems;
  std::size_t mount_point_count = 0;
  std::size_t problem_count = 0;
};

// Walks `home` without following a link or leaving its file system. Never throws: a failure
// shows in `problems`.
HomeSurvey survey_home(const std::filesystem::path& home) noexcept;

}  // namespace hook_chain
