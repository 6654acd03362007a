// A delivery whose syncs fail never reports "nothing was stored" for a message a check then shows
// (a phantom): it either stored nothing, or says that it may have stored it, with a status of its
// own.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "common/child_process.hpp"
#include "common/sqlite.hpp"
#include "common/syscall_supervisor.hpp"
#include "common/syscall_trap.hpp"
#include "fault_commands.hpp"
#include "vek_test/drain_checks.hpp"
#include "vek_test/spool_rows.hpp"
#include "vek_test/temp_home.hpp"

namespace vek_test {
namespace {

constexpr int kMaybeStored = 3;

TEST(SyncFailure, DeliveryReportedAsFailedIsNeverShownAsAPhantom) {
  for (const int error : {EIO, ENOSPC, EINTR}) {
    for (const bool spool_exists : {false, true}) {
      SCOPED_TRACE(std::string("errno ") + std::to_string(error) +
                   (spool_exists ? ", spool exists" : ", first message"));
      const TempHome home;
      const auto perch = home.register_agent("sync-agent", "s-sync");
      std::multiset<std::string> expected;
      if (spool_exists) {
        ASSERT_EQ(run(home.vek({"deliver", "sync-agent", "bob"}), "before").exit_code, 0);
        expected.insert("before");
      }

      const Result failed = run(
          with_failing_calls(home.vek({"deliver", "sync-agent", "bob"}), "syncs", error), "unsure");
      ASSERT_NE(failed.exit_code, 0) << "a delivery whose syncs all failed claimed success";
      ASSERT_TRUE(failed.exit_code == 1 || failed.exit_code == kMaybeStored)
          << failed.exit_code << ": " << failed.stderr_bytes;
      const std::string promise =
          failed.exit_code == 1 ? "nothing was stored" : "may have been stored";
      EXPECT_NE(failed.stderr_bytes.find(promise), std::string::npos) << failed.stderr_bytes;

      const std::multiset<std::string> shown = check_until_nothing_shown(home, "s-sync", 3);
      if (failed.exit_code == 1) {
        EXPECT_EQ(shown, expected) << "reported as not stored, yet shown";
      } else {
        std::multiset<std::string> with_it = expected;
        with_it.insert("unsure");
        EXPECT_TRUE(shown == expected || shown == with_it);
      }
    }
  }
}

struct FailedRun {
  int exit_code = -1;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool call_failed = false;  // the planned call came and was failed
};

// `command` with its `nth` trapped call named `call` failed with `error`, and only that one.
FailedRun run_with_one_failed_call(const common::child_process::Command& command,
                                   std::string_view input, const std::string& call,
                                   std::uint64_t nth, int error) {
  common::syscall_trap::Trap trap;
  common::child_process::Options options;
  options.before_exec = &trap;
  common::child_process::Child child(command, options);
  common::syscall_trap::Plan plan;
  plan.failed_call = common::syscall_trap::FailedCall{call, nth, error};
  common::syscall_trap::Supervisor supervisor(trap.take_listener(), plan);
  const common::child_process::Result result = child.finish(input, std::chrono::seconds(30));
  const common::syscall_trap::Outcome outcome = supervisor.finish();
  return {result.exit_code, result.stdout_bytes, result.stderr_bytes, outcome.failed.has_value()};
}

// With one call failed, each sync and each lock of a delivery in turn, the answer is definite
// and true: 0 and the message shown once, or 1 and never shown. A sync that fails after the
// commit takes the message back; a lock that fails only costs the writer its turn in the queue.
// A log past its fold size is folded after the commit, whose durability then rests on the
// fold's syncs.
TEST(SyncFailure, OneFailedCallGivesATrueAnswer) {
  if (const auto reason = common::syscall_trap::unavailable()) GTEST_SKIP() << *reason;
  for (const bool long_log : {false, true}) {
    for (const std::string call : {"fdatasync", "fsync", "flock"}) {
      for (std::uint64_t nth = 1; nth <= 4; ++nth) {
        for (const int error : {EIO, ENOSPC}) {
          SCOPED_TRACE(call + " " + std::to_string(nth) + ", errno " + std::to_string(error) +
                       (long_log ? ", log past its fold size" : ""));
          const TempHome home;
          const auto perch = home.register_agent("sync-agent", "s-sync");
          ASSERT_EQ(run(home.vek({"deliver", "sync-agent", "bob"}), "before").exit_code, 0);
          std::multiset<std::string> expected{"before"};
          if (long_log) {
            // Deliveries fold the log as soon as it passes that size; another tool's writes
            // need not.
            common::sqlite::Connection db(perch / "spool.db",
                                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE);
            common::sqlite::check(
                db.handle(),
                sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr));
            db.execute("PRAGMA wal_autocheckpoint = 0");
            for (const char letter : {'a', 'b', 'c'}) {
              const std::string body(100 * 1024, letter);
              auto insert = db.prepare(
                  "INSERT INTO messages (from_id, body, created_at, ttl_seconds)"
                  " VALUES ('tool', ?1, 0, 0)");
              insert.bind_text(1, body);
              insert.step();
              expected.insert(body);
            }
            db.close();
            ASSERT_GT(std::filesystem::file_size(perch / "spool.db-wal"), 256U * 1024);
          }
          const FailedRun failed = run_with_one_failed_call(
              home.vek({"deliver", "sync-agent", "bob"}), "unsure", call, nth, error);
          ASSERT_TRUE(failed.exit_code == 0 || failed.exit_code == 1)
              << failed.exit_code << ": " << failed.stderr_bytes;
          if (!failed.call_failed) {
            EXPECT_EQ(failed.exit_code, 0) << failed.stderr_bytes;
          }
          if (long_log && !failed.call_failed) {
            EXPECT_EQ(std::filesystem::file_size(perch / "spool.db-wal"), 0U) << "not folded";
          }
          if (failed.exit_code == 0) expected.insert("unsure");
          EXPECT_TRUE(check_until_nothing_shown(home, "s-sync", 3) == expected)
              << failed.stderr_bytes;
        }
      }
    }
  }
}

// A hook with one call failed, each lock and each write of the store in turn, still shows each
// message exactly once across it and the checks after it: a failed confirmation is tried again,
// a failed lock only costs the hook its turn in the queue.
TEST(SyncFailure, HookWithOneFailedCallShowsEachMessageOnce) {
  if (const auto reason = common::syscall_trap::unavailable()) GTEST_SKIP() << *reason;
  const struct {
    std::string call;
    std::uint64_t most;
  } calls[] = {{"flock", 5}, {"pwrite64", 12}, {"fdatasync", 3}};
  for (const auto& call : calls) {
    for (std::uint64_t nth = 1; nth <= call.most; ++nth) {
      for (const int error : {EIO, ENOSPC}) {
        SCOPED_TRACE(call.call + " " + std::to_string(nth) + ", errno " + std::to_string(error));
        const TempHome home;
        home.register_agent("lock-agent", "s-lock");
        ASSERT_EQ(run(home.vek({"deliver", "lock-agent", "bob"}), "one").exit_code, 0);
        ASSERT_EQ(run(home.vek({"deliver", "lock-agent", "bob"}), "two").exit_code, 0);
        const FailedRun check =
            run_with_one_failed_call(home.vek({"hook-check"}, "s-lock"),
                                     R"({"session_id":"s-lock"})", call.call, nth, error);
        EXPECT_EQ(check.exit_code, 0) << check.stderr_bytes;
        const std::multiset<std::string> later = check_until_nothing_shown(home, "s-lock", 3);
        for (const std::string message : {"one", "two"}) {
          const bool shown_under_fault =
              check.stdout_bytes.find(">" + message + "</message>") != std::string::npos;
          EXPECT_EQ(later.count(message) + (shown_under_fault ? 1 : 0), 1U)
              << message << ": " << check.stdout_bytes << check.stderr_bytes;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vek_test
