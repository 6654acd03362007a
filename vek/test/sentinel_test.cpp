// The sentinel .has-messages: a failure to lower it never undoes a confirmation, and no kill of a
// hook or a sender, before or after any of its file-changing system calls, leaves a pending
// message without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "fault_commands.hpp"
#include "vek_test/drain_checks.hpp"
#include "vek_test/spool_rows.hpp"
#include "vek_test/temp_home.hpp"

namespace vek_test {
namespace {

TEST(Sentinel, SentinelThatCannotBeLoweredNeverRepeatsAMessage) {
  const TempHome home;
  const auto perch = home.register_agent("stuck-agent", "s-stuck");
  ASSERT_EQ(run(home.vek({"deliver", "stuck-agent", "bob"}), "once only").exit_code, 0);
  // A non-empty directory in the sentinel's place: no unlink or rmdir can take it away.
  std::filesystem::remove(perch / ".has-messages");
  std::filesystem::create_directory(perch / ".has-messages");
  write_file(perch / ".has-messages" / "keep", "");

  const Result first = run(home.vek({"hook-check"}, "s-stuck"), hook_input("s-stuck"));
  ASSERT_EQ(first.exit_code, 0);
  EXPECT_EQ(shown_bodies(first.stdout_bytes), (std::multiset<std::string>{"once only"}));
  EXPECT_NE(first.stderr_bytes.find("cannot lower the sentinel"), std::string::npos)
      << first.stderr_bytes;
  EXPECT_EQ(count_rows(perch, false), 0) << "the failed lowering undid the confirmation";

  for (int check = 0; check < 2; ++check) {
    const Result again = run(home.vek({"hook-check"}, "s-stuck"), hook_input("s-stuck"));
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.stdout_bytes, "") << "check " << check + 2 << " showed a message again";
  }
}

constexpr long kMostPoints = 2000;  // far more than a hook or a delivery passes

// Every pending message has its sentinel, the store read as another tool would read it.
void expect_no_stranded_message(const std::filesystem::path& perch) {
  if (count_rows(perch, false) > 0) {
    EXPECT_TRUE(std::filesystem::exists(perch / ".has-messages"))
        << "a pending message waits without its sentinel";
  }
}

// A home laid out once, copied for each kill point: vek runs only where the sweep needs it.
void copy_home(const TempHome& from, const TempHome& to) {
  std::filesystem::copy(from.kiv(), to.kiv(), std::filesystem::copy_options::recursive);
}

std::set<std::string> bodies_of(const std::multiset<std::string>& shown) {
  return {shown.begin(), shown.end()};
}

TEST(Sentinel, HookCheckKilledAtAnySystemCallLeavesNoStrandedMessage) {
  const TempHome laid;
  const auto laid_perch = laid.register_agent("sweep-agent", "s-sweep");
  ASSERT_EQ(run(laid.vek({"deliver", "sweep-agent", "bob"}), "spooled one").exit_code, 0);
  ASSERT_EQ(run(laid.vek({"deliver", "sweep-agent", "bob"}), "spooled two").exit_code, 0);
  write_file(laid_perch / "inbox" / "1700000000000000000-1.msg", "__REPLY_TO__:carol\nfiled");
  long point = 0;
  for (; point < kMostPoints; ++point) {
    SCOPED_TRACE("hook-check killed at point " + std::to_string(point));
    const TempHome home;
    copy_home(laid, home);
    const auto perch = home.vekery() / "sweep-agent";

    const Result killed =
        run(killed_at(home.vek({"hook-check"}, "s-sweep"), point), hook_input("s-sweep"));
    if (killed.exit_code == kEndedBeforeThePoint) break;
    ASSERT_EQ(killed.exit_code, 0) << killed.stderr_bytes;

    expect_no_stranded_message(perch);
    std::set<std::string> seen = bodies_of(shown_bodies(killed.stdout_bytes));
    for (const SpoolRow& row : spool_rows(perch))
      if (row.delivered == 1) seen.insert(row.body);
    for (const std::string& body : check_until_nothing_shown(home, "s-sweep", 3))
      seen.insert(body);
    EXPECT_EQ(seen, (std::set<std::string>{"spooled one", "spooled two", "filed"}));
    EXPECT_EQ(count_rows(perch, false), 0);
    EXPECT_FALSE(std::filesystem::exists(perch / ".has-messages"));
    if (HasFailure()) break;
  }
  EXPECT_GE(point, 10) << "hook-check passed too few points for the sweep to mean anything";
  EXPECT_LT(point, kMostPoints);
}

TEST(Sentinel, DeliverKilledAtAnySystemCallLeavesNoStrandedMessage) {
  // A spool whose messages were all shown, its sentinel down.
  const TempHome laid;
  const auto laid_perch = laid.register_agent("sweep-agent", "s-sweep");
  ASSERT_EQ(run(laid.vek({"deliver", "sweep-agent", "bob"}), "shown before").exit_code, 0);
  ASSERT_EQ(check_until_nothing_shown(laid, "s-sweep", 2).size(), 1u);
  ASSERT_FALSE(std::filesystem::exists(laid_perch / ".has-messages"));
  long point = 0;
  for (; point < kMostPoints; ++point) {
    SCOPED_TRACE("deliver killed at point " + std::to_string(point));
    const TempHome home;
    copy_home(laid, home);
    const auto perch = home.vekery() / "sweep-agent";

    const Result killed =
        run(killed_at(home.vek({"deliver", "sweep-agent", "bob"}), point), "cut short");
    if (killed.exit_code == kEndedBeforeThePoint) break;
    ASSERT_EQ(killed.exit_code, 0) << killed.stderr_bytes;

    expect_no_stranded_message(perch);
    const bool stored = count_rows(perch, false) == 1;
    const std::multiset<std::string> shown = check_until_nothing_shown(home, "s-sweep", 3);
    EXPECT_EQ(shown,
              stored ? std::multiset<std::string>{"cut short"} : std::multiset<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(perch / ".has-messages"));
    if (HasFailure()) break;
  }
  EXPECT_GE(point, 4) << "deliver passed too few points for the sweep to mean anything";
  EXPECT_LT(point, kMostPoints);
}

}  // namespace
}  // namespace vek_test
