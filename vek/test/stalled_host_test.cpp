// A host that stops reading a hook-check's reply holds no one else up, and messages handed to a
// hook-check that is gone, or that overran its lease, come out again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sqlite3.h>

#include <charconv>
#include <climits>
#include <csignal>
#include <set>
#include <string_view>

#include "common/sqlite.hpp"
#include "drain_checks.hpp"
#include "reply_reader.hpp"
#include "spool_rows.hpp"
#include "temp_home.hpp"

namespace vek_test {
namespace {

namespace fs = std::filesystem;

TEST(StalledHost, UnreadReplyHoldsUpNeitherDeliverNorTheNextCheck) {
  const TempHome home;
  const auto perch = home.register_agent("slow-agent", "s-slow");
  // A reply far larger than a pipe holds: the first hook-check blocks writing it. It holds all of
  // them: a share of one check.
  constexpr int kRows = 100;
  std::vector<SpoolRow> rows;
  for (int i = 0; i < kRows; ++i)
    rows.push_back({"friend", "row " + std::to_string(i) + " " + std::string(4096, 'p'), 0, 0, 0});
  seed_spool(perch, rows);
  write_file(perch / ".has-messages", "");

  Child stalled(home.vek({"hook-check"}, "s-slow"));
  stalled.write_input(hook_input("s-slow"), kVekTimeLimit);
  stalled.close_input();
  ASSERT_FALSE(stalled.read_stdout(1, kVekTimeLimit).empty()) << "hook-check ended without a reply";

  const Result delivered = run(home.vek({"deliver", "slow-agent", "bob"}), "while the host sleeps");
  ASSERT_EQ(delivered.exit_code, 0) << delivered.stderr_bytes;
  EXPECT_EQ(delivered.stderr_bytes, "");

  const Result second = run(home.vek({"hook-check"}, "s-slow"), hook_input("s-slow"));
  ASSERT_EQ(second.exit_code, 0) << "137: killed at the bound, so it waited\n"
                                 << second.stderr_bytes;
  EXPECT_EQ(second.stderr_bytes, "");
  EXPECT_EQ(shown_bodies(second.stdout_bytes), std::multiset<std::string>{"while the host sleeps"})
      << "the stalled check's messages are its own while it runs";
  EXPECT_EQ(count_rows(perch, true), 1);
  EXPECT_EQ(count_rows(perch, false), kRows);
  EXPECT_TRUE(fs::exists(perch / ".has-messages")) << "its messages are not confirmed yet";

  // The stalled check dies before confirming: its messages are free again at once, for the
  // checks that follow, a share each.
  EXPECT_EQ(stalled.kill_and_reap().signal, SIGKILL);
  const std::multiset<std::string> bodies = check_until_nothing_shown(home, "s-slow", kRows);
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kRows));
  for (const SpoolRow& row : rows)
    EXPECT_EQ(bodies.count(row.body), 1u);
  EXPECT_EQ(count_rows(perch, false), 0);
  EXPECT_FALSE(fs::exists(perch / ".has-messages"));
}

// This process's start time in clock ticks after boot, as vek records a holder.
std::int64_t own_start_ticks() {
  const std::string stat = read_file("/proc/self/stat");
  std::string_view rest = std::string_view(stat).substr(stat.rfind(')') + 2);
  for (int field = 3; field < 22; ++field)
    rest.remove_prefix(rest.find(' ') + 1);
  std::int64_t ticks = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), ticks);
  return ticks;
}

struct Holder {
  const char* name;
  std::int64_t pid;
  std::int64_t start_ticks;
  std::int64_t age_seconds;  // how long ago it took the messages
  bool still_held;
};

// A spool row and an inbox file, both held by `holder` as a hook-check in the middle of its
// reply would hold them.
TEST(StalledHost, MessagesComeFreeWhenTheirHolderIsGoneOrItsLeaseRanOut) {
  const std::int64_t self = ::getpid();
  const std::int64_t start = own_start_ticks();
  const std::vector<Holder> holders = {
      {"running, within the lease", self, start, 5, true},
      {"running, lease of 60 s over", self, start, 61, false},
      {"gone", INT_MAX, start, 5, false},
      {"process id recycled", self, start + 1, 5, false},
  };
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.name);
    const TempHome home;
    const auto perch = home.register_agent("held-agent", "s-held");
    seed_spool(perch, {{"friend", "spooled", 0, 0, 0}});
    write_file(perch / ".has-messages", "");
    const std::int64_t taken_at = unix_now() - holder.age_seconds;
    {
      sqlite::Connection db(perch / "spool.db", SQLITE_OPEN_READWRITE);
      db.execute(
          "CREATE TABLE handouts (message_id INTEGER PRIMARY KEY, holder_pid INTEGER NOT NULL,"
          " holder_start INTEGER NOT NULL, taken_at INTEGER NOT NULL)");
      db.execute("INSERT INTO handouts VALUES (1, " + std::to_string(holder.pid) + ", " +
                 std::to_string(holder.start_ticks) + ", " + std::to_string(taken_at) + ")");
      db.close();
    }
    const std::string claim = ".vek-claim." + std::to_string(holder.pid) + "." +
                              std::to_string(holder.start_ticks) + "." + std::to_string(taken_at) +
                              ".2000000000000000000-1.msg";
    write_file(perch / "inbox" / claim, "__REPLY_TO__:pal\nfiled");

    const Result check = run(home.vek({"hook-check"}, "s-held"), hook_input("s-held"));

    ASSERT_EQ(check.exit_code, 0) << check.stderr_bytes;
    EXPECT_EQ(check.stderr_bytes, "");
    if (holder.still_held) {
      EXPECT_EQ(check.stdout_bytes, "");
      EXPECT_EQ(count_rows(perch, false), 1);
      EXPECT_EQ(entry_names(perch / "inbox"), std::vector<std::string>{claim});
      EXPECT_TRUE(fs::exists(perch / ".has-messages")) << "the holder may still die";
    } else {
      EXPECT_EQ(shown_bodies(check.stdout_bytes), (std::multiset<std::string>{"filed", "spooled"}));
      EXPECT_EQ(count_rows(perch, true), 1);
      EXPECT_EQ(count_rows(perch, false), 0);
      EXPECT_TRUE(entry_names(perch / "inbox").empty());
      EXPECT_FALSE(fs::exists(perch / ".has-messages"));
    }
  }
}

}  // namespace
}  // namespace vek_test
