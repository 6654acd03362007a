// A sandbox home read into a bounded listing by the tree walker: the one place where the walker's
// entries become the listing's entries, for the changes of each product run and the state of a
// failed test's home.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/evidence/home_listing.hpp"

namespace support {

struct HomeSurvey {
  static constexpr std::size_t max_notes = 20;
  // The work of one survey: past this many entries the walk stops and the listing says so.
  static constexpr std::size_t max_entries = 500'000;

  HomeListing listing;
  // Relative paths of the regular files named spool.db, at most max_notes (a path too long for
  // the listing is not among them).
  std::vector<std::string> spools;
  // Mount points found inside the home (never entered), and walk steps that failed, each as
  // "<relative path>: <description>"; at most max_notes of each, all counted, a path longer than
  // the listing keeps cut there.
  std::vector<std::string> mount_points;
  std::vector<std::string> problems;
  std::size_t mount_point_count = 0;
  std::size_t problem_count = 0;
};

// Walks `home` without following a link or leaving its file system, reading at most
// `max_entries`. Never throws: a failure shows in `problems`.
HomeSurvey survey_home(const std::filesystem::path& home,
                       std::size_t max_entries = HomeSurvey::max_entries) noexcept;

}  // namespace support
