// The home as the report lists it: the walker's entries mapped once, a link listed and not
// followed, spools found and read, and a state at failure that a broken spool cannot break.
#include "home_survey.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "files.hpp"
#include "sandbox.hpp"
#include "state_at_failure.hpp"

namespace hook_chain {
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
  EXPECT_EQ(note->type, EntryType::file);
  EXPECT_EQ(note->size, 5u);
  const HomeEntry* out = survey.listing.find("perch/out");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->type, EntryType::link);
  EXPECT_EQ(out->link_target, "/etc");
  EXPECT_EQ(survey.listing.find("perch/out/passwd"), nullptr);
  ASSERT_NE(survey.listing.find("perch/pipe"), nullptr);
  EXPECT_EQ(survey.listing.find("perch/pipe")->type, EntryType::fifo);
  ASSERT_NE(survey.listing.find("perch"), nullptr);
  EXPECT_EQ(survey.listing.find("perch")->type, EntryType::directory);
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

TEST(HomeSurvey, AHomeThatIsGoneIsOneProblem) {
  const HomeSurvey survey = survey_home("/nonexistent-home-of-a-test");
  EXPECT_EQ(survey.listing.total(), 0u);
  EXPECT_GE(survey.problem_count, 1u);
  EXPECT_NE(describe_state_at_failure("/nonexistent-home-of-a-test", false).find("  not read:\n"),
            std::string::npos);
}

}  // namespace
}  // namespace hook_chain
