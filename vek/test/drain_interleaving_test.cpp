// A hook-check killed at any step of its drain, while a sender commits at that step or an
// earlier one, leaves no message invisible: the next check shows every message it did not flag.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <common/proc_stat.hpp>
#include <common/sqlite.hpp>
#include <common/unique_fd.hpp>
#include <future>
#include <set>
#include <thread>

#include "vek_test/drain_checks.hpp"
#include "vek_test/spool_rows.hpp"
#include "vek_test/temp_home.hpp"

namespace vek_test {
namespace {

using namespace std::chrono_literals;

common::child_process::Command stepping_hook(const TempHome& home, const std::string& session) {
  common::child_process::Command command = home.vek({}, session);
  command.executable = STEPPING_HOOK_PATH;
  return command;
}

// True once `pid` is stopped by a signal, false once it has ended; throws after 10 s of neither.
bool wait_until_stopped(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    const auto stat = common::read_proc_stat(pid);
    if (!stat) return false;
    // 'T' alone: a sanitizer's leak check stops the process in a tracing stop ('t') as it ends.
    if (stat->state == 'T') return true;
    if (stat->state == 'Z' || stat->state == 'X') return false;
    std::this_thread::sleep_for(1ms);
  }
  throw std::runtime_error("hook neither stopped nor ended within 10 s");
}

// A perch with one pending spooled message and its sentinel.
std::filesystem::path lay_one_message(const TempHome& home) {
  const auto perch = home.register_agent("step-agent", "s-step");
  seed_spool(perch, {{"friend", "waiting", 0, 0, 0}});
  write_file(perch / ".has-messages", "");
  return perch;
}

int count_drain_steps() {
  const TempHome home;
  lay_one_message(home);
  Child hook(stepping_hook(home, "s-step"));
  hook.write_input(hook_input("s-step"), kVekTimeLimit);
  hook.close_input();
  int steps = 0;
  while (wait_until_stopped(hook.pid())) {
    ++steps;
    ::kill(hook.pid(), SIGCONT);
  }
  const Result result = hook.finish("", kVekTimeLimit);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  return steps;
}

TEST(DrainInterleaving, KillAtAnyStepWhileASenderCommitsLeavesNoMessageInvisible) {
  const int steps = count_drain_steps();
  ASSERT_GE(steps, 3) << "the drain passes too few steps for this test to mean anything";
  for (int kill_at = 0; kill_at < steps; ++kill_at) {
    for (int send_at = 0; send_at <= kill_at; ++send_at) {
      SCOPED_TRACE("sender at step " + std::to_string(send_at) + ", kill at step " +
                   std::to_string(kill_at));
      const TempHome home;
      const auto perch = lay_one_message(home);
      const std::string sent_body = "sent at step " + std::to_string(send_at);
      Child hook(stepping_hook(home, "s-step"));
      hook.write_input(hook_input("s-step"), kVekTimeLimit);
      hook.close_input();
      std::future<Result> sent;
      // A drain that finds the sender's message pending has fewer steps: it then ends on its own.
      for (int step = 0; wait_until_stopped(hook.pid()); ++step) {
        if (step == send_at) {
          sent = std::async(std::launch::async, [&home, &sent_body] {
            return run(home.vek({"deliver", "step-agent", "pal"}), sent_body);
          });
          // Where the hook holds the spool's lock the sender waits for it; the hook then goes
          // on (or dies) with the sender queued behind it.
          sent.wait_for(2s);
        }
        if (step == kill_at) break;
        ::kill(hook.pid(), SIGCONT);
      }
      hook.kill_and_reap();
      ASSERT_TRUE(sent.valid()) << "the hook ended before step " << send_at;
      const Result delivered = sent.get();
      ASSERT_EQ(delivered.exit_code, 0) << delivered.stderr_bytes;

      // What the killed hook flagged it had shown; everything else the next check must show.
      std::set<std::string> shown;
      for (const SpoolRow& row : spool_rows(perch))
        if (row.delivered == 1) shown.insert(row.body);
      const Result next = run(home.vek({"hook-check"}, "s-step"), hook_input("s-step"));
      ASSERT_EQ(next.exit_code, 0) << next.stderr_bytes;
      for (const std::string& body : shown_bodies(next.stdout_bytes))
        shown.insert(body);
      EXPECT_EQ(shown, (std::set<std::string>{"waiting", sent_body})) << next.stderr_bytes;
      EXPECT_EQ(count_rows(perch, false), 0);
      EXPECT_FALSE(std::filesystem::exists(perch / ".has-messages"));
    }
  }
}

constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kBootClockAhead = "100000";  // seconds: far past a lease

common::child_process::Command in_time_namespace(common::child_process::Command command) {
  command.args.insert(command.args.begin(),
                      {"--time", "--boottime", kBootClockAhead, command.executable.string()});
  command.executable = kUnshare;
  return command;
}

// A hook that holds the messages, and a check in another time namespace (its boot clock far
// ahead), each way round: the check must see the holder as the same, running process within its
// lease, and show nothing. Read through each namespace's own clock, the holder looked gone.
TEST(DrainInterleaving, HolderInAnotherTimeNamespaceIsStillSeenRunning) {
  if (::access(kUnshare, X_OK) != 0) GTEST_SKIP() << kUnshare << " is not installed";
  const Result probe = run({kUnshare, {"--time", "--boottime", "1", "/bin/true"}, {}, {}}, "");
  if (probe.exit_code != 0) {
    GTEST_SKIP() << "this machine does not let the tests make a time namespace (unshare --time: "
                 << probe.stderr_bytes << ")";
  }
  for (const bool holder_inside : {false, true}) {
    SCOPED_TRACE(holder_inside ? "holder in the namespace" : "check in the namespace");
    const TempHome home;
    lay_one_message(home);
    Child holder(holder_inside ? in_time_namespace(stepping_hook(home, "s-step"))
                               : stepping_hook(home, "s-step"));
    holder.write_input(hook_input("s-step"), kVekTimeLimit);
    holder.close_input();
    ASSERT_TRUE(wait_until_stopped(holder.pid()));  // handed out: it holds the message

    const common::child_process::Command check = home.vek({"hook-check"}, "s-step");
    const Result other =
        run(holder_inside ? check : in_time_namespace(check), hook_input("s-step"));
    EXPECT_EQ(other.exit_code, 0);
    EXPECT_EQ(other.stdout_bytes, "") << "took a running holder for gone";
    holder.kill_and_reap();
  }
}

// A writer as a sender is to the spool: it takes its turn among the writers (a flock on the
// perch), then SQLite's write lock, holds both for `hold`, and starts over after a moment, as the
// next sender process would. Two of them keep the lock taken all but microseconds at a time, as a
// crowd of senders does: while one waits out its moment, the other holds the lock. The moment
// matters: a thread that takes the flock again at once always beats the waiters it just woke,
// which no crowd of separate processes does.
void write_like_a_sender(const std::filesystem::path& perch, std::chrono::milliseconds hold,
                         const std::atomic<bool>& stop) {
  const common::UniqueFd directory(::open(perch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) throw std::system_error(errno, std::generic_category(), "open perch");
  common::sqlite::Connection db(perch / "spool.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE);
  db.set_busy_timeout(10000);
  while (!stop) {
    if (::flock(directory.get(), LOCK_EX) != 0) continue;
    db.execute("BEGIN IMMEDIATE");
    std::this_thread::sleep_for(hold);
    db.execute("COMMIT");
    ::flock(directory.get(), LOCK_UN);
    std::this_thread::sleep_for(2ms);
  }
}

// Stops the senders however the test ends: a failed check that throws must not leave them
// writing, and the test waiting for them, without end.
class Senders {
 public:
  Senders(const std::filesystem::path& perch, int count, std::chrono::milliseconds hold) {
    for (int i = 0; i < count; ++i) {
      senders_.push_back(std::async(
          std::launch::async, [this, perch, hold] { write_like_a_sender(perch, hold, stop_); }));
    }
  }
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;
  ~Senders() {
    stop_ = true;
    for (auto& sender : senders_)
      sender.wait();
  }
  // Stops them and raises what any of them threw.
  void stop() {
    stop_ = true;
    for (auto& sender : senders_)
      sender.get();
    senders_.clear();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::vector<std::future<void>> senders_;
};

TEST(DrainInterleaving, ConfirmationAfterTheReplyLandsWhileSendersKeepTheLockBusy) {
  const TempHome home;
  const auto perch = lay_one_message(home);
  ASSERT_EQ(run(home.vek({"deliver", "step-agent", "pal"}), "switch to WAL").exit_code, 0);
  Child hook(stepping_hook(home, "s-step"));
  hook.write_input(hook_input("s-step"), kVekTimeLimit);
  hook.close_input();
  ASSERT_TRUE(wait_until_stopped(hook.pid()));  // handed out
  ::kill(hook.pid(), SIGCONT);
  ASSERT_TRUE(wait_until_stopped(hook.pid()));  // replied: the confirmation comes next

  Senders senders(perch, 2, 20ms);
  std::this_thread::sleep_for(100ms);
  do {
    ::kill(hook.pid(), SIGCONT);
  } while (wait_until_stopped(hook.pid()));
  senders.stop();
  const Result result = hook.finish("", kVekTimeLimit);

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_bytes, "") << "the confirmation did not land";
  EXPECT_EQ(shown_bodies(result.stdout_bytes).size(), 2u);
  EXPECT_EQ(count_rows(perch, false), 0);
  const Result next = run(home.vek({"hook-check"}, "s-step"), hook_input("s-step"));
  EXPECT_EQ(next.stdout_bytes, "") << "a message came out twice";
}

}  // namespace
}  // namespace vek_test
