// Many vek processes at once on one agent or one vekery: nothing lost, nothing twice.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "reply_reader.hpp"
#include "spool_rows.hpp"
#include "temp_home.hpp"

namespace vek_test {
namespace {

TEST(Concurrency, EveryMessageOfFourSendersComesOutExactlyOnce) {
  constexpr int kSenders = 4;
  constexpr int kMessagesEach = 200;
  const TempHome home;
  const auto perch = home.register_agent("busy-agent", "s-busy");

  std::mutex mutex;
  std::map<std::string, int> seen;  // body -> times shown
  std::vector<std::string> failures;
  const auto record_reply = [&](const Result& result) {
    const std::lock_guard lock(mutex);
    if (result.exit_code != 0 || !result.stderr_bytes.empty()) {
      failures.push_back("hook-check: " + std::to_string(result.exit_code) + " " +
                         result.stderr_bytes);
    }
    if (result.stdout_bytes.empty()) return;
    for (const auto& message : read_reply(result.stdout_bytes).messages)
      ++seen[message.body];
  };

  std::atomic<int> senders_running = kSenders;
  std::vector<std::thread> threads;
  for (int sender = 0; sender < kSenders; ++sender) {
    threads.emplace_back([&, sender] {
      const std::string name = "sender-" + std::to_string(sender);
      for (int i = 0; i < kMessagesEach; ++i) {
        const Result result =
            run(home.vek({"deliver", "busy-agent", name}), name + " #" + std::to_string(i));
        if (result.exit_code != 0) {
          const std::lock_guard lock(mutex);
          failures.push_back("deliver: " + result.stderr_bytes);
        }
      }
      --senders_running;
    });
  }
  threads.emplace_back([&] {
    while (senders_running > 0) {
      record_reply(run(home.vek({"hook-check"}, "s-busy"), hook_input("s-busy")));
    }
  });
  for (auto& thread : threads)
    thread.join();
  // Every sender has finished: one more check must find whatever is left.
  record_reply(run(home.vek({"hook-check"}, "s-busy"), hook_input("s-busy")));
  const Result last = run(home.vek({"hook-check"}, "s-busy"), hook_input("s-busy"));

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(last.stdout_bytes, "") << "the final drain left messages behind";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kMessagesEach));
  for (int sender = 0; sender < kSenders; ++sender) {
    for (int i = 0; i < kMessagesEach; ++i) {
      const std::string body = "sender-" + std::to_string(sender) + " #" + std::to_string(i);
      const auto shown = seen.find(body);
      EXPECT_TRUE(shown != seen.end() && shown->second == 1)
          << body << " shown " << (shown == seen.end() ? 0 : shown->second) << " times";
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
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
      threads.emplace_back([&, i] {
        const std::string session = "session-" + std::to_string(i);
        Child child(home.vek({"hook-check"}, session));
        start.arrive_and_wait();  // all started before any is handed its input
        exit_codes[static_cast<std::size_t>(i)] =
            child.finish(hook_input(session), kVekTimeLimit).exit_code;
      });
    }
    for (auto& thread : threads)
      thread.join();

    EXPECT_EQ(exit_codes, std::vector<int>(kSessions, 0));
    EXPECT_EQ(nlohmann::json::parse(read_file(home.session_cache())), expected);
  }
}

}  // namespace
}  // namespace vek_test
