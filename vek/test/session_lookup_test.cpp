// Finding a session's agent among more agents than one lookup may read: the scan of the data
// directory is bounded, goes on where the last one stopped, and what it read answers the later
// lookups of every session from the session index, without a scan.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <common/sqlite.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "vek_test/temp_home.hpp"

namespace vek_test {
namespace {

// Entries of the data directory one lookup reads at most, as the README gives it.
constexpr int kScanBound = 4096;

struct IndexState {
  std::int64_t sessions = 0;
  std::int64_t position = 0;
};

IndexState read_index(const TempHome& home) {
  common::sqlite::Connection db(home.session_index(), SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE);
  IndexState state;
  auto sessions = db.prepare("SELECT count(*) FROM sessions");
  if (sessions.step()) state.sessions = sessions.column_int64(0);
  auto position = db.prepare("SELECT position FROM scan");
  if (position.step()) state.position = position.column_int64(0);
  return state;
}

bool scan_said_it_goes_on(const Result& result) {
  return result.stderr_bytes.find("not every one; the next lookup goes on") != std::string::npos;
}

TEST(SessionLookup, ScanOfEveryPerchForEachNewSessionIsBoundedAndIndexedOnce) {
  const TempHome home;
  constexpr int kAgents = 2 * kScanBound + 10;
  for (int i = 0; i < kAgents; ++i)
    home.register_agent("agent-" + std::to_string(i), "s-" + std::to_string(i));

  // A session nobody owns: each lookup reads one bound's worth of entries and says so.
  const Result first = run(home.vek({"hook-check"}, "s-nobody"), hook_input("s-nobody"));
  ASSERT_EQ(first.exit_code, 0);
  EXPECT_TRUE(scan_said_it_goes_on(first)) << first.stderr_bytes;
  const IndexState after_one = read_index(home);
  EXPECT_LE(after_one.sessions, kScanBound);
  EXPECT_GE(after_one.sessions, kScanBound - 2);  // the index's own files are entries too
  EXPECT_NE(after_one.position, 0);

  // Each lookup goes on where the last stopped, so three read every entry.
  for (int lookup = 2; lookup <= 3; ++lookup) {
    const Result next = run(home.vek({"hook-check"}, "s-nobody"), hook_input("s-nobody"));
    ASSERT_EQ(next.exit_code, 0);
    EXPECT_TRUE(scan_said_it_goes_on(next)) << next.stderr_bytes;
  }
  const IndexState whole = read_index(home);
  EXPECT_EQ(whole.sessions, kAgents);

  // From now on a new session is found through the index: the scan does not move on.
  for (const int agent : {0, kAgents / 2, kAgents - 1}) {
    const std::string session = "s-" + std::to_string(agent);
    SCOPED_TRACE(session);
    const auto perch = home.vekery() / ("agent-" + std::to_string(agent));
    write_file(perch / ".idle-ready", "");

    const Result check = run(home.vek({"hook-check"}, session), hook_input(session));

    ASSERT_EQ(check.exit_code, 0);
    EXPECT_EQ(check.stderr_bytes, "");
    EXPECT_FALSE(std::filesystem::exists(perch / ".idle-ready"));
    EXPECT_EQ(read_index(home).position, whole.position);
    EXPECT_NE(read_file(home.session_cache()).find(session), std::string::npos);
  }
}

// An agent that registered under another session since it was indexed is not taken for the old
// one's owner, and the new session is found by the scan.
TEST(SessionLookup, IndexedSessionOfAnAgentThatMovedOnIsForgotten) {
  const TempHome home;
  const auto perch = home.register_agent("moving-agent", "s-old");
  ASSERT_EQ(run(home.vek({"hook-check"}, "s-old"), hook_input("s-old")).exit_code, 0);
  home.register_agent("moving-agent", "s-new");
  write_file(perch / ".idle-ready", "");

  const Result old_session = run(home.vek({"hook-check"}, "s-old"), hook_input("s-old"));
  ASSERT_EQ(old_session.exit_code, 0);
  EXPECT_NE(old_session.stderr_bytes.find("no registered agent owns session \"s-old\""),
            std::string::npos)
      << old_session.stderr_bytes;
  EXPECT_TRUE(std::filesystem::exists(perch / ".idle-ready"));

  const Result new_session = run(home.vek({"hook-check"}, "s-new"), hook_input("s-new"));
  ASSERT_EQ(new_session.exit_code, 0);
  EXPECT_EQ(new_session.stderr_bytes, "");
  EXPECT_FALSE(std::filesystem::exists(perch / ".idle-ready"));
}

// SQLite opens an index whose table pages are damaged and fails only at the query; such an index
// used to be ignored on every lookup, each scanning from the top of the data directory again.
TEST(SessionLookup, IndexDamagedPastItsHeaderIsReplaced) {
  const TempHome home;
  const auto perch = home.register_agent("a-agent", "s-a");
  home.register_agent("b-agent", "s-b");
  ASSERT_EQ(run(home.vek({"hook-check"}, "s-a"), hook_input("s-a")).exit_code, 0);
  ASSERT_EQ(read_index(home).sessions, 2);
  {
    // The page after the schema's: the sessions table.
    std::fstream index(home.session_index(), std::ios::in | std::ios::out | std::ios::binary);
    index.seekp(4096);
    const std::string garbage(4096, '\xff');
    index.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(index.good());
  }
  std::filesystem::remove(home.session_cache());
  write_file(perch / ".idle-ready", "");

  const Result damaged = run(home.vek({"hook-check"}, "s-a"), hook_input("s-a"));

  ASSERT_EQ(damaged.exit_code, 0);
  EXPECT_NE(damaged.stderr_bytes.find("session index"), std::string::npos) << damaged.stderr_bytes;
  EXPECT_FALSE(std::filesystem::exists(perch / ".idle-ready"));
  std::filesystem::remove(home.session_cache());
  const Result after = run(home.vek({"hook-check"}, "s-b"), hook_input("s-b"));
  ASSERT_EQ(after.exit_code, 0);
  EXPECT_EQ(after.stderr_bytes, "");
  EXPECT_EQ(read_index(home).sessions, 2);
}

}  // namespace
}  // namespace vek_test
