/*
 * Builds the report as one string: the home is surveyed once, then its entries, the survey's notes
 * and the rows of each spool it found are appended in that order. The inner function may throw
 * midway, which discards the partial text. The exported one then returns a single error line
 * instead, or an empty string.
 */
#include "support/evidence/state_at_failure.hpp"

#include <exception>
#include <string_view>

#include "common/visible_text.hpp"
#include "support/evidence/home_survey.hpp"
#include "support/evidence/spool_snapshot.hpp"

namespace support {

namespace {

constexpr std::string_view heading_indent = "  ";
constexpr std::string_view line_indent = "      ";

// `count` is the full total and `notes` may hold fewer: 20 notes with a count of 23 end in "...
// and 3 more".
void append_notes(std::string& out, std::string_view heading, const std::vector<std::string>& notes,
                  std::size_t count) {
  if (count == 0) return;
  out.append(heading_indent).append(heading).append(":\n");
  for (const std::string& note : notes)
    out.append(line_indent)
        .append(common::visible_text(note, common::LineBreaks::escaped))
        .append("\n");
  // The comparison also keeps the unsigned subtraction from wrapping.
  if (count > notes.size()) {
    out.append(line_indent).append("... and " + std::to_string(count - notes.size()) + " more\n");
  }
}

std::string describe(const std::filesystem::path& home, bool kept) {
  std::string out = "state at failure: sandbox home ";
  out.append(common::visible_text(home.string(), common::LineBreaks::escaped))
      .append(kept ? " (kept: HOOK_CHAIN_KEEP_SANDBOX is set)\n"
                   : " (removed after this report)\n");
  const HomeSurvey survey = survey_home(home);
  out.append(heading_indent)
      .append("entries:\n")
      .append(render_listing(survey.listing, line_indent));
  append_notes(out, "mount points, not entered", survey.mount_points, survey.mount_point_count);
  append_notes(out, "not read", survey.problems, survey.problem_count);
  // An unreadable spool comes back as a snapshot with its problem set, so the later ones are still
  // reported.
  for (const std::string& spool : survey.spools) {
    out.append(render_spool_snapshot(read_spool_snapshot(home, spool), spool, heading_indent));
  }
  return out;
}

}  // namespace

std::string describe_state_at_failure(const std::filesystem::path& home, bool kept) noexcept {
  try {
    return describe(home, kept);
  } catch (const std::exception& error) {
    // Building this string can itself run out of memory, and an exception leaving a noexcept
    // function would terminate the process.
    try {
      return std::string("state at failure: not read: ") + error.what() + "\n";
    } catch (...) {
      return {};
    }
  }
}

}  // namespace support
