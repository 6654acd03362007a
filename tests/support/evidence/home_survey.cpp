/*
 * Fills a HomeSurvey from one walk of a home. The walker reports entries and failed steps to
 * SurveyVisitor, which writes straight into the survey that survey_home returns. An exception
 * thrown while an entry is stored becomes a problem note, because survey_home is noexcept and an
 * escaping one would end the process.
 */
#include "support/evidence/home_survey.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "support/reading/home_tree.hpp"

namespace support {

namespace {

// "<path>: <description>" (or the path alone), copied only when it is kept.
void add_bounded(std::vector<std::string>& notes, std::size_t& count, std::string_view path,
                 std::string_view description = {}) {
  // Counted before the bound is checked, so the count goes on past max_notes.
  ++count;
  if (notes.size() == HomeSurvey::max_notes) return;
  std::string note(path.substr(0, HomeListing::max_path_bytes));
  if (path.size() > HomeListing::max_path_bytes)
    note += "... (" + std::to_string(path.size()) + " bytes)";
  if (!description.empty()) note.append(": ").append(description);
  notes.push_back(std::move(note));
}

bool is_spool_name(std::string_view relative_path) {
  constexpr std::string_view name = "spool.db";
  // The index cannot wrap, because a path equal to the name was accepted first and any other match
  // is longer. "x/spool.db" is checked at 10 - 8 - 1 = 1, the slash; "myspool.db" has "y" there.
  return relative_path == name || (relative_path.ends_with(name) &&
                                   relative_path[relative_path.size() - name.size() - 1] == '/');
}

class SurveyVisitor final : public home_tree::Visitor {
 public:
  explicit SurveyVisitor(HomeSurvey& survey) noexcept : survey_(survey) {}

  bool visit(const home_tree::Entry& entry, int, const char*) override {
    try {
      // Other types get size 0, so a directory's own size does not reach the listing.
      survey_.listing.add(entry.relative_path, entry.type,
                          entry.type == FileType::regular ? entry.size : 0, entry.link_target);
      if (entry.mount_point) {
        add_bounded(survey_.mount_points, survey_.mount_point_count, entry.relative_path);
      }
      if (entry.type == FileType::regular && is_spool_name(entry.relative_path) &&
          entry.relative_path.size() <= HomeListing::max_path_bytes &&
          survey_.spools.size() < HomeSurvey::max_notes) {
        survey_.spools.emplace_back(entry.relative_path);
      }
    } catch (const std::exception& error) {
      problem(entry.relative_path, error.what());
    }
    return true;
  }

  void problem(std::string_view relative_path, std::string_view description) override {
    try {
      add_bounded(survey_.problems, survey_.problem_count, relative_path, description);
    } catch (const std::exception&) {
      ++survey_.problem_count;  // counted at least, when even the note cannot be kept
    }
  }

 private:
  HomeSurvey& survey_;
};

}  // namespace

HomeSurvey survey_home(const std::filesystem::path& home, std::size_t max_entries) noexcept {
  HomeSurvey survey;
  SurveyVisitor visitor(survey);
  const home_tree::WalkResult walked = home_tree::walk(home, visitor, max_entries);
  // Adds a reason when the walker gave none; otherwise an unopened home would look like an empty
  // one.
  if (!walked.root_opened && survey.problems.empty()) {
    visitor.problem("", "the home could not be opened as a directory");
  }
  // Makes the listing truncated, so compare_listings marks its result partial.
  if (walked.stopped) survey.listing.mark_stopped();
  return survey;
}

}  // namespace support
