// The registered agent's perch and the spool store in it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <set>

#include "common/sqlite.hpp"
#include "files.hpp"
#include "perch.hpp"
#include "sandbox.hpp"
#include "spool_store.hpp"
#include "test_helpers.hpp"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;
using testing::failure_message;

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string record_of(std::string_view agent, std::string_view session) {
  return R"({"vek_id":")" + std::string(agent) +
         R"(","started":"12:00:00 PDT","mode":"listen","pid":)" + std::to_string(::getpid()) +
         R"(,"session_id":")" + std::string(session) + R"(","state":"listener"})";
}

TEST(RegisterAgent, LaysOutAListeningPerch) {
  const SandboxHome home = setup_sandbox_home();
  const fs::path perch = register_agent(home.path(), "idle-agent", "test-session-idle-003");

  EXPECT_EQ(perch, home.path() / ".kiv" / "vekery" / "idle-agent");
  EXPECT_EQ(names_in(home.path() / ".kiv"), std::set<std::string>{"vekery"});
  EXPECT_EQ(names_in(home.path() / ".kiv/vekery"), std::set<std::string>{"idle-agent"});
  EXPECT_EQ(names_in(perch), (std::set<std::string>{"inbox", "info.json", "ready"}));
  EXPECT_TRUE(fs::is_directory(perch / "inbox"));
  EXPECT_TRUE(fs::is_empty(perch / "inbox"));
  EXPECT_EQ(read_file(perch / "ready"), "");
  EXPECT_EQ(read_file(perch / "info.json"), record_of("idle-agent", "test-session-idle-003"));
}

TEST(RegisterAgent, EscapesQuotesAndBackslashesInTheRecord) {
  const SandboxHome home = setup_sandbox_home();
  const fs::path perch = register_agent(home.path(), R"(odd"na\me)", "session/\"1\"\n");
  EXPECT_EQ(read_file(perch / "info.json"), record_of(R"(odd\"na\\me)", R"(session/\"1\"\n)"));
}

TEST(RegisterAgent, RegisteringAgainRewritesTheRecordAndKeepsTheInbox) {
  const SandboxHome home = setup_sandbox_home();
  const fs::path perch = register_agent(home.path(), "msg-agent", "first-session");
  write_file(perch / "inbox/waiting.json", "message");
  write_file(perch / "ready", "stale");

  register_agent(home.path(), "msg-agent", "second-session");
  EXPECT_EQ(read_file(perch / "info.json"), record_of("msg-agent", "second-session"));
  EXPECT_EQ(read_file(perch / "ready"), "");
  EXPECT_EQ(read_file(perch / "inbox/waiting.json"), "message");
}

TEST(RegisterAgent, FailsWithTheSystemsDescriptionWhenThePerchCannotBeMade) {
  const SandboxHome home = setup_sandbox_home();
  write_file(home.path() / ".kiv", "a file where the data directory should be");
  const std::string message = failure_message([&] { register_agent(home.path(), "a", "s"); });
  EXPECT_NE(message.find("Not a directory"), std::string::npos) << message;
}

TEST(IsPresent, FollowsLinks) {
  const SandboxHome home = setup_sandbox_home();
  const fs::path root = home.path();
  write_file(root / "file", "");
  fs::create_directory(root / "dir");
  fs::create_symlink(root / "file", root / "good-link");
  fs::create_symlink(root / "missing", root / "dangling-link");
  EXPECT_TRUE(is_present(root / "file"));
  EXPECT_TRUE(is_present(root / "dir"));
  EXPECT_TRUE(is_present(root / "good-link"));
  EXPECT_FALSE(is_present(root / "dangling-link"));
  EXPECT_FALSE(is_present(root / "missing"));
}

class SpoolStoreTest : public ::testing::Test {
 protected:
  SandboxHome home_ = setup_sandbox_home();
  fs::path perch_ = register_agent(home_.path(), "msg-agent", "test-session-msg-002");
  fs::path spool_ = spool_path(perch_);

  // What the product would do to the file, through a connection of its own.
  void product_runs(std::string_view sql) {
    sqlite::Connection product(spool_, SQLITE_OPEN_READWRITE);
    product.execute(sql);
  }
};

TEST_F(SpoolStoreTest, SeedsOnePendingRowExactlyAsSpecified) {
  EXPECT_EQ(spool_, perch_ / "spool.db");
  SpoolStore store = SpoolStore::open(spool_);
  store.create_table();
  store.seed_pending_message();
  EXPECT_EQ(store.count_delivered(), 0);
  EXPECT_EQ(store.count_pending(), 1);
  store.close();

  sqlite::Connection check(spool_, SQLITE_OPEN_READONLY);
  auto row = check.prepare(
      "SELECT id, from_id, body, created_at, ttl_seconds, delivered, typeof(from_id), "
      "typeof(body), typeof(created_at), typeof(ttl_seconds) FROM messages");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_int64(0), 1);
  EXPECT_EQ(row.column_text(1), "friend");
  EXPECT_EQ(row.column_text(2), "Hello from integration test");
  EXPECT_EQ(row.column_int64(3), 0);
  EXPECT_EQ(row.column_int64(4), 0);
  EXPECT_EQ(row.column_int64(5), 0);
  EXPECT_EQ(row.column_text(6) + row.column_text(7), "texttext");
  EXPECT_EQ(row.column_text(8) + row.column_text(9), "integerinteger");
  EXPECT_FALSE(row.step());

  // SQLite keeps the creation text as written, less "IF NOT EXISTS".
  auto schema = check.prepare("SELECT sql FROM sqlite_master WHERE name = 'messages'");
  ASSERT_TRUE(schema.step());
  EXPECT_EQ(schema.column_text(0),
            "CREATE TABLE messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0\n"
            "        )");
}

TEST_F(SpoolStoreTest, CreatingTheTableAgainKeepsItsRows) {
  SpoolStore store = SpoolStore::open(spool_);
  store.create_table();
  store.seed_pending_message();
  store.create_table();
  EXPECT_EQ(store.count_pending(), 1);
}

TEST_F(SpoolStoreTest, CountsFollowWhatTheProductDidToTheRow) {
  const struct {
    const char* product_sql;
    std::int64_t delivered;
    std::int64_t pending;
  } cases[] = {
      {"UPDATE messages SET delivered = 1", 1, 0},
      {"DELETE FROM messages", 0, 0},
      {"SELECT 1", 0, 1},
  };
  for (const auto& c : cases) {
    {
      SpoolStore store = SpoolStore::open(spool_);
      store.create_table();
      store.seed_pending_message();
      store.close();
    }
    product_runs(c.product_sql);
    SpoolStore reopened = SpoolStore::open(spool_);
    EXPECT_EQ(reopened.count_delivered(), c.delivered) << c.product_sql;
    EXPECT_EQ(reopened.count_pending(), c.pending) << c.product_sql;
    reopened.close();
    product_runs("DROP TABLE messages");
  }
}

TEST_F(SpoolStoreTest, FailuresCarrySqlitesMessage) {
  {
    SpoolStore store = SpoolStore::open(spool_);
    store.create_table();
    store.close();
  }
  product_runs("DROP TABLE messages");
  SpoolStore reopened = SpoolStore::open(spool_);
  EXPECT_EQ(failure_message([&] { reopened.count_delivered(); }), "no such table: messages");

  EXPECT_EQ(failure_message([&] { SpoolStore::open(perch_ / "missing-dir" / "spool.db"); }),
            "unable to open database file");

  reopened.close();
  EXPECT_NE(failure_message([&] { reopened.count_pending(); }), "");
}

int descriptors_open_on(const fs::path& file) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == file) ++count;
  }
  return count;
}

// The product must be the file's only user while it runs: close() lets go of it at once.
TEST_F(SpoolStoreTest, CloseLetsGoOfTheFile) {
  SpoolStore store = SpoolStore::open(spool_);
  store.create_table();
  store.seed_pending_message();
  EXPECT_EQ(descriptors_open_on(spool_), 1);
  store.close();
  EXPECT_EQ(descriptors_open_on(spool_), 0);
}

}  // namespace
}  // namespace hook_chain
