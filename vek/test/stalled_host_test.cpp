// A host that stops reading a hook-check's reply holds no one else up, and messages handed to a
// hook-check that is gone, or that overran its lease, come out again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <set>

#include "common/proc_stat.hpp"
#include "common/sqlite.hpp"
#include "vek_test/drain_checks.hpp"
#include "vek_test/reply_reader.hpp"
#include "vek_test/spool_rows.hpp"
#include "vek_test/temp_home.hpp"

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

// A host that starts the hook with SIGALRM blocked (a signal mask survives exec) and never reads
// a reply larger than a pipe holds: the hook still gives up at its 30 s deadline.
TEST(StalledHost, ReplyDeadlineHoldsWhateverSignalMaskTheHostLeft) {
  const TempHome home;
  const auto perch = home.register_agent("slow-agent", "s-slow");
  constexpr int kRows = 100;
  std::vector<SpoolRow> rows;
  for (int i = 0; i < kRows; ++i)
    rows.push_back({"friend", "row " + std::to_string(i) + " " + std::string(1024, 'p'), 0, 0, 0});
  seed_spool(perch, rows);
  write_file(perch / ".has-messages", "");

  common::child_process::Command command = home.vek({"hook-check"}, "s-slow");
  command.args.insert(command.args.begin(), command.executable.string());
  command.executable = EXEC_WITH_SIGALRM_BLOCKED;
  Child stalled(command);
  stalled.write_input(hook_input("s-slow"), kVekTimeLimit);
  stalled.close_input();

  // Nothing of the reply is read meanwhile.
  ASSERT_TRUE(stalled.wait_for_exit(std::chrono::seconds(45)))
      << "still running: the reply deadline never came";
  const Result given_up = stalled.finish("", kVekTimeLimit);
  EXPECT_EQ(given_up.exit_code, 0);
  EXPECT_EQ(given_up.stderr_bytes,
            "vek: the host did not take the reply in time; its messages stay waiting\n");
  EXPECT_EQ(count_rows(perch, false), kRows);

  const Result next = run(home.vek({"hook-check"}, "s-slow"), hook_input("s-slow"));
  ASSERT_EQ(next.exit_code, 0) << next.stderr_bytes;
  EXPECT_EQ(shown_bodies(next.stdout_bytes).size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(count_rows(perch, false), 0);
}

// A host that writes the input and keeps the pipe open: a whole object is taken at once, and a
// cut one is given up on at the input's deadline, its messages left waiting.
TEST(StalledHost, InputThatIsNeverClosedDoesNotHoldTheHook) {
  struct Case {
    const char* name;
    std::string input;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"whole object", hook_input("s-open") + "\n", true},
      {"cut object", R"({"session_id":"s-op)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempHome home;
    const auto perch = home.register_agent("open-agent", "s-open");
    seed_spool(perch, {{"friend", "waiting", 0, 0, 0}});
    write_file(perch / ".has-messages", "");

    Child check(home.vek({"hook-check"}, "s-open"));
    check.write_input(c.input, kVekTimeLimit);
    ASSERT_TRUE(check.wait_for_exit(kVekTimeLimit)) << "still reading an input that never ends";
    const Result result = check.finish("", kVekTimeLimit);

    ASSERT_EQ(result.exit_code, 0) << result.stderr_bytes;
    if (c.shown) {
      EXPECT_EQ(result.stderr_bytes, "");
      EXPECT_EQ(shown_bodies(result.stdout_bytes), std::multiset<std::string>{"waiting"});
      EXPECT_EQ(count_rows(perch, false), 0);
    } else {
      EXPECT_EQ(result.stdout_bytes, "");
      EXPECT_TRUE(result.stderr_bytes.starts_with("vek: ")) << result.stderr_bytes;
      EXPECT_EQ(std::count(result.stderr_bytes.begin(), result.stderr_bytes.end(), '\n'), 1);
      EXPECT_EQ(count_rows(perch, false), 1);
    }
  }
}

// This process's start time in clock ticks after boot, as vek records a holder.
std::int64_t own_start_ticks() {
  const auto stat = common::read_proc_stat(::getpid());
  if (!stat) throw std::runtime_error("no /proc entry for this process");
  return static_cast<std::int64_t>(stat->start_ticks);
}

// This process's PID namespace as vek records a holder's.
std::int64_t own_pid_namespace() {
  struct stat info {};
  if (::stat("/proc/self/ns/pid", &info) != 0) throw std::runtime_error("no /proc/self/ns/pid");
  return static_cast<std::int64_t>(info.st_ino);
}

// Seconds on the clock leases are taken on: since boot, never set.
std::int64_t boot_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec;
}

struct Holder {
  const char* name;
  std::int64_t pid;
  std::int64_t start_ticks;
  std::int64_t pid_namespace;  // 0: recorded without one
  std::int64_t age_seconds;    // how long ago, on the boot clock, it took the messages
  bool still_held;
};

// A spool row and an inbox file, both held by `holder` as a hook-check in the middle of its
// reply would hold them. The lease runs on the boot clock, which a wall clock step leaves alone.
TEST(StalledHost, MessagesComeFreeWhenTheirHolderIsGoneOrItsLeaseRanOut) {
  const std::int64_t self = ::getpid();
  const std::int64_t start = own_start_ticks();
  const std::int64_t ns = own_pid_namespace();
  const std::vector<Holder> holders = {
      {"running, within the lease", self, start, ns, 5, true},
      {"running, recorded without its namespace", self, start, 0, 5, true},
      {"running, lease of 60 s over", self, start, ns, 61, false},
      // Each check reads the clock before it waits for the lock: a holder that came later may
      // have read the next second.
      {"running, lease taken a second after this check read the clock", self, start, ns, -1, true},
      {"running, lease taken before a reboot", self, start, ns, -65, false},
      {"gone", INT_MAX, start, ns, 5, false},
      {"process id recycled", self, start + 1, ns, 5, false},
      // Its id means nothing here: only its lease can tell.
      {"in another PID namespace, within the lease", INT_MAX, start, ns + 1, 5, true},
      {"in another PID namespace, lease over", INT_MAX, start, ns + 1, 61, false},
  };
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.name);
    const TempHome home;
    const auto perch = home.register_agent("held-agent", "s-held");
    seed_spool(perch, {{"friend", "spooled", 0, 0, 0}});
    write_file(perch / ".has-messages", "");
    const std::int64_t taken_at = boot_seconds() - holder.age_seconds;
    {
      common::sqlite::Connection db(perch / "spool.db", SQLITE_OPEN_READWRITE);
      db.execute(
          "CREATE TABLE handouts (message_id INTEGER PRIMARY KEY, holder_pid INTEGER NOT NULL,"
          " holder_start INTEGER NOT NULL, taken_at INTEGER NOT NULL,"
          " holder_ns INTEGER NOT NULL DEFAULT 0)");
      db.execute("INSERT INTO handouts VALUES (1, " + std::to_string(holder.pid) + ", " +
                 std::to_string(holder.start_ticks) + ", " + std::to_string(taken_at) + ", " +
                 std::to_string(holder.pid_namespace) + ")");
      db.close();
    }
    std::string holder_field = std::to_string(holder.pid);
    if (holder.pid_namespace != 0) holder_field += "_" + std::to_string(holder.pid_namespace);
    const std::string claim = ".vek-claim." + holder_field + "." +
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

// What an older vek left: a handouts table without the namespace column and a lease taken on
// the wall clock, by a holder that still runs. The wall clock's seconds lie far beyond the boot
// clock's, so the lease is over; the table takes the new column and serves on, also where every
// other table and index of the store is there already.
TEST(StalledHost, LeaseOfAnOlderVekOnTheWallClockIsOver) {
  struct Case {
    const char* name;
    std::vector<std::string> also_laid;
  };
  const std::vector<Case> cases = {
      {"handouts alone", {}},
      {"with the pending index and the shown table",
       {"CREATE INDEX messages_pending ON messages (id) WHERE delivered = 0",
        "CREATE TABLE shown (shown_at INTEGER NOT NULL, message_id INTEGER NOT NULL,"
        " PRIMARY KEY (shown_at, message_id)) WITHOUT ROWID"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempHome home;
    const auto perch = home.register_agent("held-agent", "s-held");
    seed_spool(perch, {{"friend", "spooled", 0, 0, 0}});
    write_file(perch / ".has-messages", "");
    const std::string self = std::to_string(::getpid());
    const std::string start = std::to_string(own_start_ticks());
    const std::string taken_at = std::to_string(unix_now());
    {
      common::sqlite::Connection db(perch / "spool.db", SQLITE_OPEN_READWRITE);
      db.execute(
          "CREATE TABLE handouts (message_id INTEGER PRIMARY KEY, holder_pid INTEGER NOT NULL,"
          " holder_start INTEGER NOT NULL, taken_at INTEGER NOT NULL)");
      db.execute("INSERT INTO handouts VALUES (1, " + self + ", " + start + ", " + taken_at + ")");
      for (const std::string& statement : c.also_laid)
        db.execute(statement);
      db.close();
    }
    write_file(
        perch / "inbox" /
            (".vek-claim." + self + "." + start + "." + taken_at + ".2000000000000000000-1.msg"),
        "__REPLY_TO__:pal\nfiled");

    const Result check = run(home.vek({"hook-check"}, "s-held"), hook_input("s-held"));
    ASSERT_EQ(check.exit_code, 0) << check.stderr_bytes;
    EXPECT_EQ(check.stderr_bytes, "");
    EXPECT_EQ(shown_bodies(check.stdout_bytes), (std::multiset<std::string>{"filed", "spooled"}));

    ASSERT_EQ(run(home.vek({"deliver", "held-agent", "bob"}), "after").exit_code, 0);
    const Result next = run(home.vek({"hook-check"}, "s-held"), hook_input("s-held"));
    ASSERT_EQ(next.exit_code, 0) << next.stderr_bytes;
    EXPECT_EQ(shown_bodies(next.stdout_bytes), std::multiset<std::string>{"after"});
    EXPECT_EQ(count_rows(perch, false), 0);
  }
}

}  // namespace
}  // namespace vek_test
