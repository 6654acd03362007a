// The home as the report lists it: the walker's entries mapped once, a link listed and not
// followed, spools found and read, and a state at failure that a broken spool cannot break.
#include "support/evidence/home_survey.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/evidence/home_changes.hpp"
#include "support/evidence/state_at_failure.hpp"
#include "support/files.hpp"
#include "support/sandbox.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

class HomeSurveyTest : public ::testing::Test {
 protected:
  const fs::path& home() const { return home_.path(); }
  SandboxHome home_ = setup_sandbox_home();
};

TEST_F(HomeSurveyTest, MapsEveryKindOfEntryAndNeverFollowsALink) {
  fs::create_directories(home() / "perch");
  write_file(home() / "perch" / "note", "12345");
  fs::create_symlink("/etc", home() / "perch" / "out");
  ASSERT_EQ(::mkfifo((home() / "perch" / "pipe").c_str(), 0600), 0);
  write_file(home() / "perch" / "spool.db", "");
  write_file(home() / "perch" / "not-a-spool.db", "");

  const HomeSurvey survey = survey_home(home());
  const HomeEntry* note = survey.listing.find("perch/note");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->type, FileType::regular);
  EXPECT_EQ(note->size, 5u);
  const HomeEntry* out = survey.listing.find("perch/out");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->type, FileType::symlink);
  EXPECT_EQ(out->link_target, "/etc");
  EXPECT_EQ(survey.listing.find("perch/out/passwd"), nullptr);
  ASSERT_NE(survey.listing.find("perch/pipe"), nullptr);
  EXPECT_EQ(survey.listing.find("perch/pipe")->type, FileType::fifo);
  ASSERT_NE(survey.listing.find("perch"), nullptr);
  EXPECT_EQ(survey.listing.find("perch")->type, FileType::directory);
  EXPECT_EQ(survey.spools, std::vector<std::string>{"perch/spool.db"});
  EXPECT_EQ(survey.problem_count, 0u);
}

// A spool the product broke, and one that is a FIFO, read as one line each or not at all; the
// state still lists the home.
TEST_F(HomeSurveyTest, StateAtFailureSurvivesBrokenSpools) {
  fs::create_directories(home() / "a");
  write_file(home() / "a" / "spool.db", "not a database, just text that is long enough to read");
  fs::create_directories(home() / "b");
  ASSERT_EQ(::mkfifo((home() / "b" / "spool.db").c_str(), 0600), 0);

  const std::string state = describe_state_at_failure(home(), false);
  EXPECT_TRUE(state.starts_with("state at failure: sandbox home " + home().string() +
                                " (removed after this report)\n  entries:\n"))
      << state;
  EXPECT_NE(state.find("      b/spool.db (FIFO)\n"), std::string::npos) << state;
  EXPECT_NE(state.find("  a/spool.db: cannot read"), std::string::npos) << state;
  EXPECT_EQ(state.find("b/spool.db: "), std::string::npos) << state;
  EXPECT_NE(
      describe_state_at_failure(home(), true).find(" (kept: HOOK_CHAIN_KEEP_SANDBOX is set)\n"),
      std::string::npos);
}

// A chain whose paths outgrow what a listing keeps: every level is counted, none past the bound
// is copied, and the report says how many were left out.
TEST_F(HomeSurveyTest, KeepsNoPathLongerThanTheBoundAndCountsThoseItLeavesOut) {
  const std::string name(100, 'n');
  fs::create_directory(home() / "deep");
  constexpr std::size_t depth = 60;  // 101 bytes a level: paths up to about 6 KB
  common::UniqueFd level(::open((home() / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(level.get(), name.c_str(), 0700), 0);
    level =
        common::UniqueFd(::openat(level.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(level.is_open());
  }

  const HomeSurvey survey = survey_home(home() / "deep");
  const std::size_t kept_levels = (HomeListing::max_path_bytes + 1) / (name.size() + 1);
  EXPECT_EQ(survey.listing.total(), depth);
  EXPECT_EQ(survey.listing.kept_count(), kept_levels);
  EXPECT_EQ(survey.listing.too_long_count(), depth - kept_levels);
  for (const HomeEntry& entry : survey.listing.entries())
    EXPECT_LE(entry.path.size(), HomeListing::max_path_bytes);
  const std::string text = render_listing(survey.listing, "", 0);
  EXPECT_NE(text.find("(" + std::to_string(depth - kept_levels) +
                      " of them have paths longer than 4096 bytes, counted and not kept)\n"),
            std::string::npos)
      << text;
}

// A survey cut at its bound has read a prefix of the home in path order, whatever order the
// directory holds its names in; compared with a full listing it reports nothing that is there.
TEST_F(HomeSurveyTest, StopsAtItsBoundAfterAPrefixInPathOrderAndSaysSo) {
  const fs::path tree = home() / "tree";
  for (const char* path : {"b/z", "a.b", "f", "a/y/z", "A", "e", "a/x", "a-", "c", "d"}) {
    fs::create_directories((tree / path).parent_path());
    write_file(tree / path, "");
  }
  const HomeSurvey full = survey_home(tree);
  ASSERT_EQ(full.listing.total(), 13u);
  ASSERT_FALSE(full.listing.truncated());

  const HomeSurvey cut = survey_home(tree, 5);
  EXPECT_TRUE(cut.listing.stopped());
  EXPECT_EQ(cut.listing.total(), 5u);
  std::vector<std::string> paths;
  for (const HomeEntry& entry : cut.listing.entries())
    paths.push_back(entry.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"A", "a", "a/x", "a/y", "a/y/z"}));
  EXPECT_NE(render_listing(cut.listing, "")
                .find("(the listing stopped after 5 entries: the home holds more)\n"),
            std::string::npos);

  for (const auto& [before, after] : {std::pair{&full, &cut}, std::pair{&cut, &full}}) {
    const HomeChanges changes = compare_listings(before->listing, after->listing);
    EXPECT_TRUE(changes.partial);
    EXPECT_TRUE(changes.changes.empty()) << render_changes(changes, "");
  }

  // Cut within the names of the top directory, it still knows that entries were left.
  const HomeSurvey one_of_ten = survey_home(tree, 1);
  EXPECT_TRUE(one_of_ten.listing.stopped());
  EXPECT_EQ(one_of_ten.listing.total(), 1u);
}

TEST(HomeSurvey, AHomeThatIsGoneIsOneProblem) {
  const HomeSurvey survey = survey_home("/nonexistent-home-of-a-test");
  EXPECT_EQ(survey.listing.total(), 0u);
  EXPECT_GE(survey.problem_count, 1u);
  EXPECT_NE(describe_state_at_failure("/nonexistent-home-of-a-test", false).find("  not read:\n"),
            std::string::npos);
}

}  // namespace
}  // namespace support
