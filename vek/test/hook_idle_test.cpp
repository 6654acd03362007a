// hook-idle, and one message through deliver, hook-check and hook-idle.
#include <gtest/gtest.h>

#include "vek_test/reply_reader.hpp"
#include "vek_test/spool_rows.hpp"
#include "vek_test/temp_home.hpp"

namespace vek_test {
namespace {

bool present(const std::filesystem::path& path) {
  return std::filesystem::exists(path);
}

// Both sources hold a message, so a hook-idle that drained either one would be caught by the
// checks on the inbox, the sentinel or the pending row.
TEST(HookIdle, MarksIdleAndLeavesWaitingMessagesAlone) {
  const TempHome home;
  const auto perch = home.register_agent("idle-agent", "s-idle");
  seed_spool(perch, {{"friend", "spooled", 0, 0, 0}});
  write_file(perch / ".has-messages", "");
  const std::string inbox_file = "1700000000000000000-99999.msg";
  write_file(perch / "inbox" / inbox_file, "__REPLY_TO__:late-sender\nLate message");

  const Result result = run(home.vek({"hook-idle"}, "s-idle"), hook_input("s-idle", "Stop"));

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_bytes, "") << "Stop has no hook-specific output";
  EXPECT_EQ(result.stderr_bytes, "");
  EXPECT_TRUE(present(perch / ".idle-ready"));
  EXPECT_EQ(entry_names(perch / "inbox"), std::vector<std::string>{inbox_file});
  EXPECT_TRUE(present(perch / ".has-messages"));
  EXPECT_EQ(count_rows(perch, false), 1);
}

// An agent is registered under another session, so marking the wrong perch would show. No session
// is passed in the environment either, which leaves s-other as the only id to look up.
TEST(HookIdle, UnknownSessionMarksNothing) {
  const TempHome home;
  const auto perch = home.register_agent("idle-agent", "s-idle");

  const Result result = run(home.vek({"hook-idle"}), hook_input("s-other", "Stop"));

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_bytes, "");
  EXPECT_TRUE(result.stderr_bytes.starts_with("vek: ")) << result.stderr_bytes;
  EXPECT_FALSE(present(perch / ".idle-ready"));
}

TEST(HookChain, DeliverThenCheckThenIdleShowsTheMessageOnce) {
  const TempHome home;
  const auto perch = home.register_agent("chain-agent", "s-chain");

  // The text ends in a line feed, which the check below expects to be gone from the shown body.
  const Result delivered =
      run(home.vek({"deliver", "chain-agent", "test-sender"}), "Chain test message\n");
  ASSERT_EQ(delivered.exit_code, 0) << delivered.stderr_bytes;
  // Here deliver itself raises the sentinel; the tests that seed the store directly have to write
  // it.
  EXPECT_TRUE(present(perch / ".has-messages"));

  const Result checked = run(home.vek({"hook-check"}, "s-chain"), hook_input("s-chain"));
  ASSERT_EQ(checked.exit_code, 0);
  const Reply reply = read_reply(checked.stdout_bytes);
  ASSERT_EQ(reply.messages.size(), 1u);
  EXPECT_EQ(reply.messages[0].from, "test-sender");
  EXPECT_EQ(reply.messages[0].body, "Chain test message");
  EXPECT_FALSE(present(perch / ".has-messages"));
  // Checking does not mark the agent idle; the marker appears only after the hook-idle run that
  // follows.
  EXPECT_FALSE(present(perch / ".idle-ready"));

  const Result idled = run(home.vek({"hook-idle"}, "s-chain"), hook_input("s-chain", "Stop"));
  ASSERT_EQ(idled.exit_code, 0);
  EXPECT_EQ(idled.stdout_bytes, "");
  EXPECT_TRUE(present(perch / ".idle-ready"));

  // Going idle must not make the delivered message pending again, so this second check prints
  // nothing.
  const Result again = run(home.vek({"hook-check"}, "s-chain"), hook_input("s-chain"));
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.stdout_bytes, "");
}

}  // namespace
}  // namespace vek_test
