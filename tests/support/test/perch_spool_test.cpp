// The registered agent's perch and the spool store in it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include "common/sqlite.hpp"
#include "support/files.hpp"
#include "support/perch.hpp"
#include "support/sandbox.hpp"
#include "support/spool_store.hpp"
#include "test_helpers.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using testing::failure_message;

// Returns a set because directory iteration has no defined order. Only the names directly in the
// directory are collected, so nested entries need a call of their own.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Builds the expected info.json byte for byte. The two arguments go in unescaped, so a caller
// expecting escapes must pass text that already has them. The pid is this process's own, since
// register_agent runs inside the test.
std::string record_of(std::string_view agent, std::string_view session) {
  return R"({"vek_id":")" + std::string(agent) +
         R"(","started":"12:00:00 PDT","mode":"listen","pid":)" + std::to_string(::getpid()) +
         R"(,"session_id":")" + std::string(session) + R"(","state":"listener"})";
}

// Whole sets of names are compared at each level, so an additional file or directory fails the
// test just as a missing one does.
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
  // The raw strings hold the escaped forms: odd"na\me becomes odd\"na\\me, and the newline ending
  // the session becomes a backslash and an n. The slash stays as it is.
  EXPECT_EQ(read_file(perch / "info.json"), record_of(R"(odd\"na\\me)", R"(session/\"1\"\n)"));
}

TEST(RegisterAgent, RegisteringAgainRewritesTheRecordAndKeepsTheInbox) {
  const SandboxHome home = setup_sandbox_home();
  const fs::path perch = register_agent(home.path(), "msg-agent", "first-session");
  write_file(perch / "inbox/waiting.json", "message");
  // Gives the marker some content, so that the later check for an empty file shows that
  // registering again truncates it.
  write_file(perch / "ready", "stale");

  register_agent(home.path(), "msg-agent", "second-session");
  EXPECT_EQ(read_file(perch / "info.json"), record_of("msg-agent", "second-session"));
  EXPECT_EQ(read_file(perch / "ready"), "");
  EXPECT_EQ(read_file(perch / "inbox/waiting.json"), "message");
}

TEST(RegisterAgent, FailsWithTheSystemsDescriptionWhenThePerchCannotBeMade) {
  const SandboxHome home = setup_sandbox_home();
  // With a regular file at .kiv, no directory can be made below it, and the system reports "Not a
  // directory". The test looks for that fragment alone and leaves the rest of the wording open.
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
  // The link itself exists as an entry, yet it counts as absent, because presence is judged by
  // what the link leads to.
  fs::create_symlink(root / "missing", root / "dangling-link");
  EXPECT_TRUE(is_present(root / "file"));
  EXPECT_TRUE(is_present(root / "dir"));
  EXPECT_TRUE(is_present(root / "good-link"));
  EXPECT_FALSE(is_present(root / "dangling-link"));
  EXPECT_FALSE(is_present(root / "missing"));
}

// The fault: any error of stat counted as absence, so a product that left its markers in place
// and made them unreadable passed the checks that they were cleared.
TEST(IsPresent, AnErrorOtherThanNoSuchFileFailsInsteadOfMeaningAbsent) {
  const SandboxHome home = setup_sandbox_home();
  const fs::path root = home.path();
  write_file(root / "file", "");
  fs::create_symlink("loop", root / "loop");
  const struct {
    fs::path path;
    std::string description;
  } cases[] = {
      {root / "loop", "Too many levels of symbolic links"},
      {root / "file" / ".idle-ready", "Not a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_message([&] { is_present(c.path); }), c.path.string() + ": " + c.description);
    // The explorer's markers are read by the same rule, the error thrown instead.
    try {
      entry_present(c.path);
      ADD_FAILURE() << c.path << " read as present or absent";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.what(), c.path.string() + ": " + c.description);
    }
  }
  // Permissions hold back only an unprivileged user: the perch of the attack, made unreadable.
  if (::geteuid() != 0) {
    fs::create_directory(root / "perch");
    write_file(root / "perch" / ".idle-ready", "");
    fs::permissions(root / "perch", fs::perms::none);
    const std::string message =
        failure_message([&] { is_present(root / "perch" / ".idle-ready"); });
    fs::permissions(root / "perch", fs::perms::owner_all);
    EXPECT_EQ(message, (root / "perch" / ".idle-ready").string() + ": Permission denied");
  }
}

class SpoolStoreTest : public ::testing::Test {
 protected:
  SandboxHome home_ = setup_sandbox_home();
  fs::path perch_ = register_agent(home_.path(), "msg-agent", "test-session-msg-002");
  fs::path spool_ = spool_path(perch_);

  // What the product would do to the file, through a connection of its own.
  void product_runs(std::string_view sql) {
    common::sqlite::Connection product(spool_, SQLITE_OPEN_READWRITE);
    product.execute(sql);
  }
};

TEST_F(SpoolStoreTest, SeedsOnePendingRowExactlyAsSpecified) {
  EXPECT_EQ(spool_, perch_ / "spool.db");
  SpoolStore store = SpoolStore::open(home_.path(), spool_);
  store.create_table();
  store.seed_pending_message();
  EXPECT_EQ(store.count_delivered(), 0);
  EXPECT_EQ(store.count_pending(), 1);
  store.close();

  common::sqlite::Connection check(spool_, SQLITE_OPEN_READONLY);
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
  SpoolStore store = SpoolStore::open(home_.path(), spool_);
  store.create_table();
  store.seed_pending_message();
  // The second call must leave the existing table alone; if it replaced the table, the pending
  // count would fall to 0.
  store.create_table();
  EXPECT_EQ(store.count_pending(), 1);
}

// The seeded row starts as undelivered. Marking it gives the counts 1 and 0, deleting it 0 and 0,
// and a statement that changes nothing leaves 0 and 1.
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
      SpoolStore store = SpoolStore::open(home_.path(), spool_);
      store.create_table();
      store.seed_pending_message();
      // The store is closed before the product's connection opens, which keeps the order of a real
      // run: seed, let the product work, then reopen to read.
      store.close();
    }
    product_runs(c.product_sql);
    SpoolStore reopened = SpoolStore::open_to_read(home_.path(), spool_);
    EXPECT_EQ(reopened.count_delivered(), c.delivered) << c.product_sql;
    EXPECT_EQ(reopened.count_pending(), c.pending) << c.product_sql;
    reopened.close();
    // The rounds share one spool file, so the table is dropped to let the next round start with a
    // new table and a single row.
    product_runs("DROP TABLE messages");
  }
}

TEST_F(SpoolStoreTest, FailuresCarrySqlitesMessage) {
  {
    // Creating the table first makes the file a real database. Once the table is dropped, opening
    // to read still works and the failure comes from the count.
    SpoolStore store = SpoolStore::open(home_.path(), spool_);
    store.create_table();
    store.close();
  }
  product_runs("DROP TABLE messages");
  SpoolStore reopened = SpoolStore::open_to_read(home_.path(), spool_);
  EXPECT_EQ(failure_message([&] { reopened.count_delivered(); }), "no such table: messages");

  // The failure names the directory that does not exist, not the spool file inside it.
  EXPECT_EQ(
      failure_message([&] { SpoolStore::open(home_.path(), perch_ / "missing-dir" / "spool.db"); }),
      (perch_ / "missing-dir").string() + ": No such file or directory");

  reopened.close();
  // A count on a closed store has to fail with some message; its wording is left open.
  EXPECT_NE(failure_message([&] { reopened.count_pending(); }), "");
}

// A product may leave anything under the name `messages`; the counts read a table or nothing.
TEST_F(SpoolStoreTest, CountsReadOnlyAnOrdinaryTable) {
  const struct {
    const char* product_sql;
    const char* failure;
  } cases[] = {
      {"DROP TABLE messages; CREATE VIEW messages AS SELECT 1 AS delivered",
       "messages is a view, not an ordinary table: not read"},
      {"DROP TABLE messages; CREATE VIEW MESSAGES AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
       "SELECT i + 1 FROM n) SELECT i AS delivered FROM n",
       "messages is a view, not an ordinary table: not read"},
      {"DROP TABLE messages; CREATE VIRTUAL TABLE messages USING fts5(delivered)",
       "messages is a virtual table, not an ordinary table: not read"},
      {"DROP TABLE messages; CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered AS (1))",
       "messages.delivered is a generated column, not an ordinary one: not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product_sql);
    {
      SpoolStore store = SpoolStore::open(home_.path(), spool_);
      store.create_table();
      store.close();
    }
    product_runs(c.product_sql);
    SpoolStore reopened = SpoolStore::open_to_read(home_.path(), spool_);
    EXPECT_EQ(failure_message([&] { reopened.count_delivered(); }), c.failure);
    EXPECT_EQ(failure_message([&] { reopened.count_pending(); }), c.failure);
    reopened.close();
    fs::remove(spool_);
  }
}

// The fault: the counts read an index on `delivered` that the product had built on another
// expression and relabelled through writable_schema, and so saw a pending row as delivered.
TEST_F(SpoolStoreTest, CountsAreNotFooledByAnIndexRelabelledThroughTheSchema) {
  {
    SpoolStore store = SpoolStore::open(home_.path(), spool_);
    store.create_table();
    store.seed_pending_message();
    store.close();
  }
  product_runs(
      "CREATE INDEX by_delivered ON messages (delivered + 1);"
      "PRAGMA writable_schema = ON;"
      "UPDATE sqlite_master SET sql = 'CREATE INDEX by_delivered ON messages (delivered)'"
      " WHERE name = 'by_delivered';"
      "PRAGMA writable_schema = OFF");
  {
    // The lie works on a query that may use the index: the pending row reads as delivered.
    common::sqlite::Connection fooled(spool_, SQLITE_OPEN_READONLY);
    auto lied = fooled.prepare("SELECT COUNT(*) FROM messages WHERE delivered = 1");
    ASSERT_TRUE(lied.step());
    ASSERT_EQ(lied.column_int64(0), 1) << "the relabelled index no longer fools SQLite";
  }
  SpoolStore reopened = SpoolStore::open_to_read(home_.path(), spool_);
  EXPECT_EQ(reopened.count_delivered(), 0);
  EXPECT_EQ(reopened.count_pending(), 1);
}

// Reading never changes the file: a spool the product removed stays removed.
TEST_F(SpoolStoreTest, OpeningToReadCreatesNothing) {
  // The fixture merely computed the spool's path, so no file is there. The text is SQLite's own
  // for a database it cannot open.
  const std::string message =
      failure_message([&] { SpoolStore::open_to_read(home_.path(), spool_); });
  EXPECT_EQ(message, "unable to open database file");
  EXPECT_FALSE(fs::exists(spool_));
}

// A directory above the spool turned into a link out of the home: the suite neither reads the
// database over there nor creates one there.
TEST_F(SpoolStoreTest, ALinkAboveTheSpoolIsNotFollowedOutOfTheHome) {
  const SandboxHome outside = setup_sandbox_home();
  const fs::path foreign_perch = outside.path() / "vekery" / "msg-agent";
  fs::create_directories(foreign_perch);
  {
    common::sqlite::Connection foreign(foreign_perch / "spool.db",
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    foreign.execute("CREATE TABLE messages (delivered INTEGER); INSERT INTO messages VALUES (1)");
  }
  const struct {
    const char* name;
    fs::path replaced;  // turned into a link to the foreign perch or to its parent
    fs::path target;
  } cases[] = {
      {"the perch", perch_, foreign_perch},
      {"the vekery", perch_.parent_path(), foreign_perch.parent_path()},
  };
  const std::string tail = ": a link leads out of the sandbox home, not followed";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path moved = c.replaced.string() + ".moved";
    fs::rename(c.replaced, moved);
    fs::create_directory_symlink(c.target, c.replaced);

    EXPECT_EQ(failure_message([&] { SpoolStore::open_to_read(home_.path(), spool_); }),
              perch_.string() + tail);
    EXPECT_EQ(failure_message([&] { SpoolStore::open(home_.path(), perch_ / "new.db"); }),
              perch_.string() + tail);
    EXPECT_FALSE(fs::exists(foreign_perch / "new.db"));

    fs::remove(c.replaced);
    fs::rename(moved, c.replaced);
  }
}

// On Linux each entry in /proc/self/fd is a link to what that descriptor has open. The comparison
// is by path text, so `file` must be spelled as the kernel reports it, without links in it.
int descriptors_open_on(const fs::path& file) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // An entry that cannot be read sets `error` and yields an empty path, which matches no file,
    // so the count goes on instead of throwing.
    if (fs::read_symlink(entry.path(), error) == file) ++count;
  }
  return count;
}

// The product must be the file's only user while it runs: close() lets go of it at once.
TEST_F(SpoolStoreTest, CloseLetsGoOfTheFile) {
  SpoolStore store = SpoolStore::open(home_.path(), spool_);
  store.create_table();
  store.seed_pending_message();
  // Proves that the helper sees the open database; without it, the 0 after close() could also mean
  // that the paths do not match.
  EXPECT_EQ(descriptors_open_on(spool_), 1);
  store.close();
  EXPECT_EQ(descriptors_open_on(spool_), 0);
}

}  // namespace
}  // namespace support
