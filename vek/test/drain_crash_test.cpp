// A hook-check killed in the middle of its drain loses nothing: the next one hands it all out.
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "vek_test/drain_checks.hpp"
#include "vek_test/spool_rows.hpp"
#include "vek_test/temp_home.hpp"

namespace vek_test {
namespace {

TEST(DrainCrash, KilledMidReplyLosesNoMessage) {
  const TempHome home;
  const auto perch = home.register_agent("crash-agent", "s-crash");
  // A reply far larger than a pipe holds: vek blocks writing it, before it commits anything.
  constexpr int kRows = 300;
  std::vector<SpoolRow> rows;
  for (int i = 0; i < kRows; ++i) {
    rows.push_back({"friend", "row " + std::to_string(i) + " " + std::string(4096, 'p'), 0, 0, 0});
  }
  seed_spool(perch, rows);
  write_file(perch / ".has-messages", "");
  write_file(perch / "inbox" / "1700000000000000000-99999.msg", "__REPLY_TO__:late\nfiled");

  {
    Child child(home.vek({"hook-check"}, "s-crash"));
    // Hand over the input, then wait for the reply to start: the drain is now under way.
    child.write_input(hook_input("s-crash"), kVekTimeLimit);
    child.close_input();
    const std::string started = child.read_stdout(1, kVekTimeLimit);
    ASSERT_FALSE(started.empty()) << "hook-check ended without a reply";
    EXPECT_EQ(child.kill_and_reap().signal, SIGKILL);
  }

  EXPECT_EQ(count_rows(perch, false), kRows);
  EXPECT_EQ(count_rows(perch, true), 0);
  EXPECT_TRUE(std::filesystem::exists(perch / ".has-messages"));
  EXPECT_EQ(entry_names(perch / "inbox").size(), 1u);

  const std::multiset<std::string> bodies = check_until_nothing_shown(home, "s-crash", kRows);
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kRows + 1));
  EXPECT_EQ(bodies.count("filed"), 1u);
  for (const SpoolRow& row : rows)
    EXPECT_EQ(bodies.count(row.body), 1u);
  EXPECT_EQ(count_rows(perch, false), 0);
  EXPECT_FALSE(std::filesystem::exists(perch / ".has-messages"));
  EXPECT_TRUE(entry_names(perch / "inbox").empty());
}

}  // namespace
}  // namespace vek_test
