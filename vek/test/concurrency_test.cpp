// Many vek processes at once on one agent or one vekery: nothing lost, nothing twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <common/unique_fd.hpp>
#include <cstring>
#include <exception>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "vek_test/drain_checks.hpp"
#include "vek_test/reply_reader.hpp"
#include "vek_test/spool_rows.hpp"
#include "vek_test/temp_home.hpp"

namespace vek_test {
namespace {

// What went wrong in a test's threads. An exception that left a thread body would end the whole
// test program; a guarded body records it here instead, and tells every loop to stop, so the test
// fails with the reason and its threads can be joined.
class ThreadFailures {
 public:
  void add(std::string failure) {
    const std::lock_guard lock(mutex_);
    failures_.push_back(std::move(failure));
  }
  bool stopped() const noexcept { return stopped_; }
  std::vector<std::string> list() const {
    const std::lock_guard lock(mutex_);
    return failures_;
  }

  template <typename Body>
  auto guard(Body body) {
    return [this, body = std::move(body)]() noexcept {
      try {
        body();
      } catch (const std::exception& error) {
        stop_with("thread: " + std::string(error.what()));
      } catch (...) {
        stop_with("thread: an exception of unknown type");
      }
    };
  }

 private:
  void stop_with(std::string failure) noexcept {
    stopped_ = true;
    try {
      add(std::move(failure));
    } catch (...) {
      // Out of memory: the stop still makes the test fail through its counts.
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::string> failures_;
  std::atomic<bool> stopped_ = false;
};

std::string message_body(int sender, int index) {
  return "sender-" + std::to_string(sender) + " #" + std::to_string(index);
}

// One thread per sender, each delivering `count` messages (message_body) to `agent` as
// "sender-N"; each lowers `running` when it is done.
void start_senders(std::vector<std::thread>& threads, ThreadFailures& failures,
                   const TempHome& home, const std::string& agent, int senders, int count,
                   std::atomic<int>& running) {
  for (int sender = 0; sender < senders; ++sender) {
    threads.emplace_back(failures.guard([&, agent, sender, count] {
      const std::string name = "sender-" + std::to_string(sender);
      for (int i = 0; i < count && !failures.stopped(); ++i) {
        const Result result = run(home.vek({"deliver", agent, name}), message_body(sender, i));
        if (result.exit_code != 0) failures.add("deliver: " + result.stderr_bytes);
      }
      --running;
    }));
  }
}

TEST(Concurrency, EveryMessageOfFourSendersComesOutExactlyOnce) {
  constexpr int kSenders = 4;
  constexpr int kMessagesEach = 200;
  const TempHome home;
  const auto perch = home.register_agent("busy-agent", "s-busy");

  std::mutex mutex;
  std::map<std::string, int> seen;  // body -> times shown
  ThreadFailures failures;
  const auto record_reply = [&](const Result& result) {
    if (result.exit_code != 0 || !result.stderr_bytes.empty()) {
      failures.add("hook-check: " + std::to_string(result.exit_code) + " " + result.stderr_bytes);
    }
    if (result.stdout_bytes.empty()) return;
    const Reply reply = read_reply(result.stdout_bytes);
    const std::lock_guard lock(mutex);
    for (const auto& message : reply.messages)
      ++seen[message.body];
  };

  std::atomic<int> senders_running = kSenders;
  std::vector<std::thread> threads;
  start_senders(threads, failures, home, "busy-agent", kSenders, kMessagesEach, senders_running);
  threads.emplace_back(failures.guard([&] {
    while (senders_running > 0 && !failures.stopped()) {
      record_reply(run(home.vek({"hook-check"}, "s-busy"), hook_input("s-busy")));
    }
  }));
  for (auto& thread : threads)
    thread.join();
  // Every sender has finished. A check hands out at most 100 messages, so what is left takes as
  // many checks as its hundreds; the one after them must find nothing.
  ASSERT_EQ(failures.list(), std::vector<std::string>{});
  Result last = run(home.vek({"hook-check"}, "s-busy"), hook_input("s-busy"));
  for (int check = 0; check < kSenders * kMessagesEach / 100 && !last.stdout_bytes.empty();
       ++check) {
    record_reply(last);
    last = run(home.vek({"hook-check"}, "s-busy"), hook_input("s-busy"));
  }

  EXPECT_EQ(failures.list(), std::vector<std::string>{});
  EXPECT_EQ(last.stdout_bytes, "") << "the final drain left messages behind";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kMessagesEach));
  for (int sender = 0; sender < kSenders; ++sender) {
    for (int i = 0; i < kMessagesEach; ++i) {
      const std::string body = message_body(sender, i);
      const auto shown = seen.find(body);
      EXPECT_TRUE(shown != seen.end() && shown->second == 1)
          << body << " shown " << (shown == seen.end() ? 0 : shown->second) << " times";
    }
  }
  EXPECT_EQ(count_rows(perch, false), 0);
  EXPECT_FALSE(std::filesystem::exists(perch / ".has-messages"));
}

// Many senders at once beside several hook loops, nothing killed or paused: contention alone
// refuses no delivery, and no completed check shows a message another one showed (a confirmation
// after a written reply that lost the race for the lock made every such message come out twice).
TEST(Concurrency, ContentionAloneRefusesNoDeliveryAndRepeatsNoMessage) {
  constexpr int kSenders = 24;
  constexpr int kMessagesEach = 8;
  constexpr int kHooks = 4;
  const TempHome home;
  const auto perch = home.register_agent("crowded-agent", "s-crowd");

  std::mutex mutex;
  std::map<std::string, int> seen;  // body -> times shown
  ThreadFailures failures;
  const auto check = [&] {
    const Result result = run(home.vek({"hook-check"}, "s-crowd"), hook_input("s-crowd"));
    if (result.exit_code != 0 || !result.stderr_bytes.empty()) {
      failures.add("hook-check: " + std::to_string(result.exit_code) + " " + result.stderr_bytes);
    }
    if (result.stdout_bytes.empty()) return false;
    const Reply reply = read_reply(result.stdout_bytes);
    const std::lock_guard lock(mutex);
    for (const auto& message : reply.messages)
      ++seen[message.body];
    return true;
  };

  std::atomic<int> senders_running = kSenders;
  std::vector<std::thread> threads;
  start_senders(threads, failures, home, "crowded-agent", kSenders, kMessagesEach, senders_running);
  for (int hook = 0; hook < kHooks; ++hook) {
    threads.emplace_back(failures.guard([&] {
      while (senders_running > 0 && !failures.stopped())
        check();
    }));
  }
  for (auto& thread : threads)
    thread.join();
  for (int drain = 0; drain < kSenders * kMessagesEach / 100 + 1 && check(); ++drain) {
  }

  EXPECT_EQ(failures.list(), std::vector<std::string>{});
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kMessagesEach));
  for (const auto& [body, times] : seen)
    EXPECT_EQ(times, 1) << body;
  EXPECT_EQ(count_rows(perch, false), 0);
}

// Senders wait for the spool among themselves first, and a hook does not wait with them: with
// the senders' queue held (as the sender at its head holds it while it waits for the turn), a
// delivery waits, and a hook-check still hands out, replies and confirms at once. A hook that
// queued behind every sender of a crowd waited for each of their writes in turn.
TEST(Concurrency, AHookPassesTheSendersQueue) {
  using namespace std::chrono_literals;
  const TempHome home;
  const auto perch = home.register_agent("queue-agent", "s-queue");
  ASSERT_EQ(run(home.vek({"deliver", "queue-agent", "pal"}), "before the queue").exit_code, 0);

  const common::UniqueFd queue(::open((perch / "inbox").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(queue) << std::strerror(errno);
  ASSERT_EQ(::flock(queue.get(), LOCK_EX), 0) << std::strerror(errno);
  std::future<Result> queued = std::async(std::launch::async, [&home] {
    return run(home.vek({"deliver", "queue-agent", "pal"}), "in the queue");
  });
  EXPECT_EQ(queued.wait_for(300ms), std::future_status::timeout)
      << "the delivery did not wait in the senders' queue";

  const Result check = run(home.vek({"hook-check"}, "s-queue"), hook_input("s-queue"));
  EXPECT_EQ(check.stderr_bytes, "");
  EXPECT_EQ(shown_bodies(check.stdout_bytes), std::multiset<std::string>{"before the queue"});
  EXPECT_EQ(count_rows(perch, false), 0) << "the shown message is not flagged, or the queued one "
                                            "was stored past the queue";

  ASSERT_EQ(::flock(queue.get(), LOCK_UN), 0) << std::strerror(errno);
  const Result delivered = queued.get();
  EXPECT_EQ(delivered.exit_code, 0) << delivered.stderr_bytes;
  const Result next = run(home.vek({"hook-check"}, "s-queue"), hook_input("s-queue"));
  EXPECT_EQ(shown_bodies(next.stdout_bytes), std::multiset<std::string>{"in the queue"});
}

// Two drainers race each other, and one of them kills every third hook-check right after its
// reply starts. Nothing may be lost; among the hook-checks that completed, nothing may show
// twice. A killed check's reply counts as shown only when it came out whole.
TEST(Concurrency, KilledAndRacingDrainsLoseNothingAndCompletedOnesNeverRepeat) {
  constexpr int kSenders = 2;
  constexpr int kMessagesEach = 100;
  const TempHome home;
  const auto perch = home.register_agent("racy-agent", "s-racy");

  std::mutex mutex;
  std::map<std::string, int> completed;  // body -> times shown by hook-checks that completed
  std::set<std::string> shown_by_killed;
  ThreadFailures failures;
  const auto record = [&](std::string_view out, std::map<std::string, int>* counts) {
    if (out.empty()) return;
    const Reply reply = read_reply(out);
    const std::lock_guard lock(mutex);
    for (const auto& message : reply.messages) {
      if (counts != nullptr) {
        ++(*counts)[message.body];
      } else {
        shown_by_killed.insert(message.body);
      }
    }
  };
  // True when the check showed something.
  const auto completed_check = [&] {
    const Result result = run(home.vek({"hook-check"}, "s-racy"), hook_input("s-racy"));
    if (result.exit_code != 0 || !result.stderr_bytes.empty()) {
      failures.add("hook-check: " + std::to_string(result.exit_code) + " " + result.stderr_bytes);
    }
    record(result.stdout_bytes, &completed);
    return !result.stdout_bytes.empty();
  };

  std::atomic<int> senders_running = kSenders;
  std::vector<std::thread> threads;
  start_senders(threads, failures, home, "racy-agent", kSenders, kMessagesEach, senders_running);
  threads.emplace_back(failures.guard([&] {
    while (senders_running > 0 && !failures.stopped())
      completed_check();
  }));
  threads.emplace_back(failures.guard([&] {
    for (int round = 0; senders_running > 0 && !failures.stopped(); ++round) {
      if (round % 3 != 0) {
        completed_check();
        continue;
      }
      Child child(home.vek({"hook-check"}, "s-racy"));
      child.write_input(hook_input("s-racy"), kVekTimeLimit);
      child.close_input();
      child.read_stdout(1, kVekTimeLimit);
      ::kill(child.pid(), SIGKILL);
      // Whatever it got out before it died is still in the pipe: drained to its end here.
      const std::string out = child.finish("", kVekTimeLimit).stdout_bytes;
      if (out.ends_with("}\n")) record(out, nullptr);
    }
  }));
  for (auto& thread : threads)
    thread.join();
  ASSERT_EQ(failures.list(), std::vector<std::string>{});
  // A check hands out at most 100 messages: what is left takes as many checks as its hundreds.
  for (int check = 0; check < kSenders * kMessagesEach / 100 && completed_check(); ++check) {
  }
  const Result last = run(home.vek({"hook-check"}, "s-racy"), hook_input("s-racy"));

  EXPECT_EQ(failures.list(), std::vector<std::string>{});
  EXPECT_EQ(last.stdout_bytes, "") << "the final drain left messages behind";
  for (int sender = 0; sender < kSenders; ++sender) {
    for (int i = 0; i < kMessagesEach; ++i) {
      const std::string body = message_body(sender, i);
      const auto shown = completed.find(body);
      const int times = shown == completed.end() ? 0 : shown->second;
      EXPECT_TRUE(times == 1 || (times == 0 && shown_by_killed.contains(body)))
          << body << " shown " << times << " times by completed hook-checks";
    }
  }
  EXPECT_EQ(count_rows(perch, false), 0);
  EXPECT_FALSE(std::filesystem::exists(perch / ".has-messages"));
}

TEST(Concurrency, EightSessionsAtOnceAllLandInTheCache) {
  constexpr int kSessions = 8;
  constexpr int kRounds = 4;  // each round in a fresh home, to give a lost update its chances
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const TempHome home;
    nlohmann::json expected = nlohmann::json::object();
    for (int i = 0; i < kSessions; ++i) {
      const std::string agent = "agent-" + std::to_string(i);
      const std::string session = "session-" + std::to_string(i);
      home.register_agent(agent, session);
      expected[session] = agent;
    }

    std::latch start(kSessions);
    std::vector<int> exit_codes(kSessions, -1);
    ThreadFailures failures;
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
      threads.emplace_back(failures.guard([&, i] {
        const std::string session = "session-" + std::to_string(i);
        // A thread whose start failed still arrives, or the others would wait for it for good.
        std::optional<Child> child;
        std::exception_ptr start_failure;
        try {
          child.emplace(home.vek({"hook-check"}, session));
        } catch (...) {
          start_failure = std::current_exception();
        }
        start.arrive_and_wait();  // all started before any is handed its input
        if (start_failure) std::rethrow_exception(start_failure);
        exit_codes[static_cast<std::size_t>(i)] =
            child->finish(hook_input(session), kVekTimeLimit).exit_code;
      }));
    }
    for (auto& thread : threads)
      thread.join();

    ASSERT_EQ(failures.list(), std::vector<std::string>{});
    EXPECT_EQ(exit_codes, std::vector<int>(kSessions, 0));
    EXPECT_EQ(nlohmann::json::parse(read_file(home.session_cache())), expected);
  }
}

}  // namespace
}  // namespace vek_test
