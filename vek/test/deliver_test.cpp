// deliver: what it stores, when it signals the agent, and what it refuses.
#include <gtest/gtest.h>

#include "vek_test/spool_rows.hpp"
#include "vek_test/temp_home.hpp"

namespace vek_test {
namespace {

// 1,048,576 bytes. The tests probe both sides of this limit: a body of exactly this size is
// stored, one byte more is refused.
constexpr std::size_t kMiB = 1024 * 1024;

TEST(Deliver, StoresOnePendingRowThenRaisesSentinel) {
  const TempHome home;
  const auto perch = home.register_agent("mail-agent", "s-mail");

  // The child process stamps the row itself, so the exact time can't be known here. Reading the
  // clock on both sides of the run gives bounds that hold however slow the machine is.
  const std::int64_t before = unix_now();
  const Result result = run(home.vek({"deliver", "mail-agent", "bob"}), "Hello, Grüße 🐦\n");
  const std::int64_t after = unix_now();

  ASSERT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_EQ(result.stdout_bytes, "");
  EXPECT_EQ(result.stderr_bytes, "");
  EXPECT_TRUE(std::filesystem::exists(perch / ".has-messages"));
  const auto rows = spool_rows(perch);
  // ASSERT, not EXPECT: it leaves the test on a wrong count, so rows[0] is never read from an
  // empty vector.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "bob");
  EXPECT_EQ(rows[0].body, "Hello, Grüße 🐦");  // the pipeline's line end is not part of it
  EXPECT_GE(rows[0].created_at, before);
  EXPECT_LE(rows[0].created_at, after);
  EXPECT_EQ(rows[0].ttl_seconds, 0);
  EXPECT_EQ(rows[0].delivered, 0);
}

TEST(Deliver, AppendsToStoreLaidOutByAnotherTool) {
  const TempHome home;
  const auto perch = home.register_agent("mail-agent", "s-mail");
  // The last field is the delivered flag. Starting it at 1 lets the checks below show that an
  // append leaves an old row's state alone.
  seed_spool(perch, {{"friend", "older", 0, 0, 1}});

  ASSERT_EQ(run(home.vek({"deliver", "mail-agent", "bob"}), "newer").exit_code, 0);

  const auto rows = spool_rows(perch);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, "older");
  EXPECT_EQ(rows[0].delivered, 1);
  EXPECT_EQ(rows[1].body, "newer");
  EXPECT_EQ(rows[1].delivered, 0);
}

TEST(Deliver, AcceptsExactlyOneMebibyte) {
  const TempHome home;
  const auto perch = home.register_agent("mail-agent", "s-mail");
  // With its newline the input is 1,048,577 bytes, as long as the oversized message refused below.
  // It passes because the limit applies to the body once the line end is off.
  const Result result =
      run(home.vek({"deliver", "mail-agent", "bob"}), std::string(kMiB, 'x') + "\n");
  ASSERT_EQ(result.exit_code, 0) << result.stderr_bytes;
  const auto rows = spool_rows(perch);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body.size(), kMiB);
}

struct Refusal {
  const char* name;
  std::string recipient;
  std::string sender;
  std::string message;
  std::string expected_error;  // a part of the one stderr line
};

TEST(Deliver, RefusesHostileInputAndStoresNothing) {
  // Each row spoils one argument of an otherwise valid call, so the error can only come from that
  // one. In the last row, \xe9 opens a multi-byte UTF-8 sequence that nothing completes.
  const std::vector<Refusal> refusals = {
      {"unknown agent", "ghost", "bob", "hi", "vek: no such agent: ghost\n"},
      {"parent directory", "../decoy", "bob", "hi", "invalid recipient"},
      {"dot-dot", "..", "bob", "hi", "invalid recipient"},
      {"absolute path", "/tmp", "bob", "hi", "invalid recipient"},
      {"nested path", "mail-agent/inbox", "bob", "hi", "invalid recipient"},
      {"hidden name", ".hidden", "bob", "hi", "invalid recipient"},
      {"control character", "mail\nagent", "bob", "hi", "invalid recipient"},
      {"empty recipient", "", "bob", "hi", "invalid recipient"},
      {"empty sender", "mail-agent", "", "hi", "sender must not be empty"},
      {"empty message", "mail-agent", "bob", "", "message is empty"},
      {"blank message", "mail-agent", "bob", " \n", "message is empty"},
      {"oversized message", "mail-agent", "bob", std::string(kMiB + 1, 'x'), "larger than 1 MiB"},
      {"message not UTF-8", "mail-agent", "bob", "caf\xe9", "not valid UTF-8"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // A fresh home for each case, so a file wrongly left by one can't fail the next.
    const TempHome home;
    const auto perch = home.register_agent("mail-agent", "s-mail");
    // Registered agents that a name escaping vekery, or hiding in it, would reach.
    const auto decoy = home.kiv() / "decoy";
    const auto hidden = home.register_agent(".hidden", "s-hidden");
    std::filesystem::create_directories(decoy);
    write_file(decoy / "info.json", R"({"vek_id":"decoy","session_id":"s-decoy"})");

    const Result result =
        run(home.vek({"deliver", refusal.recipient, refusal.sender}), refusal.message);

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.stderr_bytes.starts_with("vek: ")) << result.stderr_bytes;
    // The first newline must also be the last byte. Empty output would pass here, since npos
    // equals size() - 1 when the size is 0; the "vek: " check above catches that.
    EXPECT_EQ(result.stderr_bytes.find('\n'), result.stderr_bytes.size() - 1)
        << "not one line: " << result.stderr_bytes;
    EXPECT_NE(result.stderr_bytes.find(refusal.expected_error), std::string::npos)
        << result.stderr_bytes;
    EXPECT_EQ(result.stdout_bytes, "");
    // kiv() is listed because ".." would land there, just as "../decoy" would land in decoy.
    for (const auto& place : {perch, decoy, hidden, home.kiv()}) {
      EXPECT_FALSE(std::filesystem::exists(place / "spool.db")) << place;
      EXPECT_FALSE(std::filesystem::exists(place / ".has-messages")) << place;
    }
  }
}

}  // namespace
}  // namespace vek_test
