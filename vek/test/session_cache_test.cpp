// The session cache: written on lookup, merged, and never trusted over the agents' records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vek_test/temp_home.hpp"

namespace vek_test {
namespace {

// Parsing throws on malformed JSON, so a cache left corrupt fails the test that reads it.
nlohmann::json read_cache(const TempHome& home) {
  return nlohmann::json::parse(read_file(home.session_cache()));
}

TEST(SessionCache, LookupRecordsSessionToAgent) {
  const TempHome home;
  home.register_agent("cache-agent", "s-cache");

  // No message is waiting: looking up the session is enough to write the cache.
  const Result result = run(home.vek({"hook-check"}, "s-cache"), hook_input("s-cache"));

  ASSERT_EQ(result.exit_code, 0);
  // A braced list of pairs that start with a string becomes a JSON object. Comparing whole objects
  // also rejects surplus entries.
  EXPECT_EQ(read_cache(home), nlohmann::json({{"s-cache", "cache-agent"}}));
}

TEST(SessionCache, MergesLiveEntriesAndDropsDeadOnes) {
  const TempHome home;
  home.register_agent("a-agent", "s-a");
  home.register_agent("b-agent", "s-b");
  // s-gone points at an agent that exists, but that agent's record names s-a, so the entry is
  // dead. s-b is live and must survive although this run does not look it up.
  write_file(home.session_cache(), R"({"s-b":"b-agent","s-gone":"a-agent"})");

  ASSERT_EQ(run(home.vek({"hook-idle"}, "s-a"), hook_input("s-a", "Stop")).exit_code, 0);

  EXPECT_EQ(read_cache(home), nlohmann::json({{"s-a", "a-agent"}, {"s-b", "b-agent"}}));
}

// The cache used to keep every session ever looked up, until past 1 MiB it was refused and
// rebuilt from nothing; it keeps the most recent ones now, and the index finds the others.
TEST(SessionCache, ManySessionsNeitherOutgrowTheCacheNorLoseTheirAgent) {
  const TempHome home;
  constexpr int kSessions = 100;
  for (int i = 0; i < kSessions; ++i) {
    const std::string session = "s-" + std::to_string(i);
    home.register_agent("agent-" + std::to_string(i), session);
    const Result check = run(home.vek({"hook-check"}, session), hook_input(session));
    ASSERT_EQ(check.exit_code, 0);
    ASSERT_EQ(check.stderr_bytes, "");
  }
  const nlohmann::json cache = read_cache(home);
  EXPECT_LE(cache.size(), 64u);
  EXPECT_EQ(cache.value("s-99", ""), "agent-99");
  EXPECT_FALSE(cache.contains("s-0"));

  const auto first = home.vekery() / "agent-0";
  write_file(first / ".idle-ready", "");
  const Result again = run(home.vek({"hook-check"}, "s-0"), hook_input("s-0"));
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.stderr_bytes, "");
  EXPECT_FALSE(std::filesystem::exists(first / ".idle-ready"));
  EXPECT_EQ(read_cache(home).value("s-0", ""), "agent-0");
}

// Whatever the cache says, the hook acts on the agent whose record names the session.
TEST(SessionCache, WrongOrHostileCacheIsRebuiltNotTrusted) {
  struct Case {
    const char* name;
    std::string cache;
  };
  const std::vector<Case> cases = {
      {"stale: names another agent", R"({"s-real":"other-agent"})"},
      {"corrupt", "{\"s-real\":\"other-ag"},
      {"not an object", R"(["s-real","other-agent"])"},
      {"value not a string", R"({"s-real":7})"},
      {"escapes vekery", R"({"s-real":"../outside"})"},
      {"names a missing agent", R"({"s-real":"ghost"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempHome home;
    const auto real = home.register_agent("real-agent", "s-real");
    const auto other = home.register_agent("other-agent", "s-other");
    // A perch outside vekery whose record claims the session, for a cache that escapes.
    const auto outside = home.kiv() / "outside";
    std::filesystem::create_directories(outside);
    // This record claims s-real too, so comparing the session alone would not expose the escaping
    // entry.
    write_file(outside / "info.json", R"({"vek_id":"outside","session_id":"s-real"})");
    // hook-check clears .idle-ready on the perch it acts on, so with all three marked, the one
    // that loses its marker shows which agent was chosen.
    for (const auto& perch : {real, other, outside})
      write_file(perch / ".idle-ready", "");
    write_file(home.session_cache(), c.cache);

    const Result result = run(home.vek({"hook-check"}, "s-real"), hook_input("s-real"));

    ASSERT_EQ(result.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(real / ".idle-ready"));
    EXPECT_TRUE(std::filesystem::exists(other / ".idle-ready"));
    EXPECT_TRUE(std::filesystem::exists(outside / ".idle-ready"));
    // Only the entry for s-real is checked; a missing one reads as an empty string and fails.
    EXPECT_EQ(read_cache(home).value("s-real", ""), "real-agent");
  }
}

}  // namespace
}  // namespace vek_test
