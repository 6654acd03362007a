// deliver and the spool it shares with readers and with its own history: a sender that cannot
// signal stores nothing, never queues behind a reader, waits one bound for the write lock, and
// removes what was shown longer ago than the retention period.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <common/sqlite.hpp>
#include <thread>

#include "vek_test/drain_checks.hpp"
#include "vek_test/spool_rows.hpp"
#include "vek_test/temp_home.hpp"

namespace vek_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

common::sqlite::Connection open_spool(const fs::path& perch) {
  common::sqlite::Connection db(perch / "spool.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE);
  db.set_busy_timeout(5000);
  return db;
}

// True once the process has executed `name`; false if that did not happen within 10 s.
bool wait_for_exec(pid_t pid, const std::string& name) {
  const fs::path comm = "/proc/" + std::to_string(pid) + "/comm";
  for (int tries = 0; tries < 10000; ++tries) {
    if (read_file(comm) == name + "\n") return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(SpoolUpkeep, AgentThatCannotBeSignalledGetsNothingStored) {
  const TempHome home;
  const auto perch = home.register_agent("mute-agent", "s-mute");
  seed_spool(perch, {});
  // A sentinel that no one may open for writing, root included: a program that is running.
  fs::copy_file("/bin/sleep", perch / ".has-messages");
  {
    Child running({perch / ".has-messages", {"30"}, {}, {}});
    ASSERT_TRUE(wait_for_exec(running.pid(), ".has-messages"));

    const Result refused = run(home.vek({"deliver", "mute-agent", "bob"}), "unsignalled");

    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.stderr_bytes.find("nothing was stored"), std::string::npos)
        << refused.stderr_bytes;
    EXPECT_EQ(count_rows(perch, false), 0) << "a stored message nobody is told of is invisible";
  }

  const Result sent = run(home.vek({"deliver", "mute-agent", "bob"}), "signalled");
  ASSERT_EQ(sent.exit_code, 0) << sent.stderr_bytes;
  EXPECT_EQ(check_until_nothing_shown(home, "s-mute", 3), std::multiset<std::string>{"signalled"});
}

TEST(SpoolUpkeep, SenderWaitsForNoReaderAndForTheWriteLockOneBound) {
  struct Holder {
    const char* name;
    const char* hold;  // run on a connection that stays open while deliver runs
    bool stored;
    std::chrono::milliseconds within;  // the busy timeout is 5 s
  };
  const Holder holders[] = {
      {"a reader inside its read", "BEGIN; SELECT count(*) FROM messages", true, 2500ms},
      {"another writer", "BEGIN IMMEDIATE", false, 7500ms},
  };
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.name);
    const TempHome home;
    const auto perch = home.register_agent("busy-agent", "s-busy");
    ASSERT_EQ(run(home.vek({"deliver", "busy-agent", "bob"}), "first").exit_code, 0);
    common::sqlite::Connection other = open_spool(perch);
    other.execute(holder.hold);

    const Result result = run(home.vek({"deliver", "busy-agent", "bob"}), "second");

    EXPECT_LT(result.wall_time, holder.within);
    if (holder.stored) {
      EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
    } else {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_NE(result.stderr_bytes.find("locked"), std::string::npos) << result.stderr_bytes;
    }
    other.execute("ROLLBACK");
    other.close();
    EXPECT_EQ(count_rows(perch, false), holder.stored ? 2 : 1);
  }
}

common::child_process::Command deliver_with_retention(const TempHome& home, const char* retention) {
  common::child_process::Command command = home.vek({"deliver", "kept-agent", "bob"});
  if (retention == nullptr) {
    command.env_removed.push_back("VEK_RETENTION_SECONDS");
  } else {
    command.env_overrides.emplace_back("VEK_RETENTION_SECONDS", retention);
  }
  return command;
}

TEST(SpoolUpkeep, ShownMessagesGoOnceTheRetentionPassedABoundedNumberPerDelivery) {
  const TempHome home;
  const auto perch = home.register_agent("kept-agent", "s-kept");
  // Created at 0, as other tools write them: age counts from when they were shown.
  constexpr int kShown = 150;
  std::vector<SpoolRow> rows;
  for (int i = 0; i < kShown; ++i)
    rows.push_back({"friend", "old " + std::to_string(i), 0, 0, 0});
  rows.push_back({"friend", "flagged by another tool", 0, 0, 1});
  seed_spool(perch, rows);
  write_file(perch / ".has-messages", "");
  ASSERT_EQ(check_until_nothing_shown(home, "s-kept", kShown).size(), std::size_t{kShown});
  ASSERT_EQ(count_rows(perch, true), kShown + 1);

  struct Delivery {
    const char* retention;
    bool warned;
    std::int64_t delivered_after;  // -1: fewer than before, but not yet only the foreign one
  };
  const Delivery deliveries[] = {
      {nullptr, false, kShown + 1},  // the default keeps what was just shown
      {"soon", true, kShown + 1},    // not a number: the default, and a line saying so
      {"0", false, -1},              // everything shown is past it, but a delivery removes a share
      {"0", false, 1},               // and the next one the rest; never what vek did not show
  };
  std::int64_t delivered_before = kShown + 1;
  int pending = 0;
  for (const Delivery& delivery : deliveries) {
    SCOPED_TRACE(std::string("retention ") + (delivery.retention ? delivery.retention : "unset"));
    const Result result = run(deliver_with_retention(home, delivery.retention), "new");
    ASSERT_EQ(result.exit_code, 0) << result.stderr_bytes;
    ++pending;
    EXPECT_EQ(result.stderr_bytes.find("VEK_RETENTION_SECONDS") != std::string::npos,
              delivery.warned)
        << result.stderr_bytes;
    const std::int64_t delivered = count_rows(perch, true);
    if (delivery.delivered_after >= 0) {
      EXPECT_EQ(delivered, delivery.delivered_after);
    } else {
      EXPECT_LT(delivered, delivered_before);
      EXPECT_GT(delivered, 1);
    }
    EXPECT_EQ(count_rows(perch, false), pending) << "pending messages are never removed";
    delivered_before = delivered;
  }
}

}  // namespace
}  // namespace vek_test
