// A backlog is handed out a bounded share per hook-check, oldest first; the rest waits,
// signalled, for the next checks, and one check's memory stays small however large the backlog.
#include <gtest/gtest.h>

#include <unistd.h>

#include "vek_test/drain_checks.hpp"
#include "vek_test/reply_reader.hpp"
#include "vek_test/spool_rows.hpp"
#include "vek_test/temp_home.hpp"

namespace vek_test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kPrlimit = "/usr/bin/prlimit";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// hook-check with its address space capped at `bytes`: what it cannot allocate it cannot use. A
// sanitizer's shadow memory does not fit under such a cap: there the check runs uncapped.
common::child_process::Command capped_check(const TempHome& home, const std::string& session,
                                            std::size_t bytes) {
  common::child_process::Command command = home.vek({"hook-check"}, session);
  if (!kSanitized && ::access(kPrlimit, X_OK) == 0) {
    command.args.insert(command.args.begin(),
                        {"--as=" + std::to_string(bytes), command.executable.string()});
    command.executable = kPrlimit;
  }
  return command;
}

TEST(Backlog, OneCheckHandsOutABoundedShareOldestFirstAndTheRestWaitsSignalled) {
  struct Backlog {
    const char* name;
    int messages;
    std::size_t body_bytes;
    bool in_inbox;  // as message files, else as spool rows
  };
  // Far more messages than a reply should carry, and far more bytes than a check may hold.
  const Backlog backlogs[] = {
      {"many small rows", 250, 64, false},
      {"rows near the size limit", 60, kMiB - 64, false},
      {"many small files", 250, 64, true},
      {"files near the size limit", 60, kMiB - 64, true},
  };
  for (const Backlog& backlog : backlogs) {
    SCOPED_TRACE(backlog.name);
    const TempHome home;
    const auto perch = home.register_agent("full-agent", "s-full");
    std::vector<std::string> bodies;
    std::vector<SpoolRow> rows;
    for (int i = 0; i < backlog.messages; ++i) {
      std::string body = "message " + std::to_string(i) + " ";
      body.resize(backlog.body_bytes, 'b');
      if (backlog.in_inbox) {
        // Listed in another order than they were sent: the oldest go first all the same.
        const std::string name = std::to_string(1700000000000000000 + i) + "-" +
                                 std::to_string(backlog.messages - i) + ".msg";
        write_file(perch / "inbox" / name, "__REPLY_TO__:friend\n" + body);
      } else {
        rows.push_back({"friend", body, 0, 0, 0});
      }
      bodies.push_back(std::move(body));
    }
    if (!backlog.in_inbox) {
      seed_spool(perch, rows);
      write_file(perch / ".has-messages", "");
    }
    const auto waiting = [&] {
      return backlog.in_inbox ? static_cast<std::int64_t>(entry_names(perch / "inbox").size())
                              : count_rows(perch, false);
    };

    const Result first = run(capped_check(home, "s-full", 64 * kMiB), hook_input("s-full"));

    ASSERT_EQ(first.exit_code, 0) << first.stderr_bytes;
    EXPECT_EQ(first.stderr_bytes, "");
    ASSERT_FALSE(first.stdout_bytes.empty()) << "the backlog held back every message";
    const auto shown = read_reply(first.stdout_bytes).messages;
    ASSERT_LT(shown.size(), bodies.size());
    for (std::size_t i = 0; i < shown.size(); ++i)
      EXPECT_EQ(shown[i].body, bodies[i]) << "message " << i << " is not the oldest waiting";
    EXPECT_EQ(waiting(), static_cast<std::int64_t>(bodies.size() - shown.size()));
    if (!backlog.in_inbox) {
      EXPECT_TRUE(fs::exists(perch / ".has-messages")) << "the rest waits unsignalled";
    }

    std::multiset<std::string> rest = check_until_nothing_shown(home, "s-full", backlog.messages);
    EXPECT_EQ(rest.size() + shown.size(), bodies.size());
    for (std::size_t i = shown.size(); i < bodies.size(); ++i)
      EXPECT_EQ(rest.count(bodies[i]), 1u) << "message " << i;
    EXPECT_EQ(waiting(), 0);
    EXPECT_FALSE(fs::exists(perch / ".has-messages"));
  }
}

TEST(Backlog, HandOutBoundCountsTheReplyAfterEscapingNotTheRawBytes) {
  // Under the bound as raw text (3.6 MiB), six times over it once every '"' is "&quot;".
  constexpr int kMessages = 9;
  const std::string body(400 * 1024, '"');
  for (const bool in_inbox : {false, true}) {
    SCOPED_TRACE(in_inbox ? "inbox files" : "spool rows");
    const TempHome home;
    const auto perch = home.register_agent("quote-agent", "s-quote");
    std::vector<SpoolRow> rows;
    for (int i = 0; i < kMessages; ++i) {
      if (in_inbox) {
        write_file(perch / "inbox" / (std::to_string(1700000000000000000 + i) + "-1.msg"),
                   "__REPLY_TO__:friend\n" + body);
      } else {
        rows.push_back({"friend", body, i, 0, 0});
      }
    }
    if (!in_inbox) {
      seed_spool(perch, rows);
      write_file(perch / ".has-messages", "");
    }

    const Result first = run(capped_check(home, "s-quote", 64 * kMiB), hook_input("s-quote"));

    ASSERT_EQ(first.exit_code, 0) << first.stderr_bytes;
    const std::size_t shown = read_reply(first.stdout_bytes).messages.size();
    EXPECT_GE(shown, 1u);
    EXPECT_LT(shown, static_cast<std::size_t>(kMessages));
    EXPECT_LE(first.stdout_bytes.size(), 4 * kMiB) << shown << " messages in one reply";
    const std::multiset<std::string> rest = check_until_nothing_shown(home, "s-quote", kMessages);
    EXPECT_EQ(rest.size() + shown, static_cast<std::size_t>(kMessages));
  }
}

}  // namespace
}  // namespace vek_test
