/*
 * Builds spool databases in the states a product may leave behind, reads each with
 * read_spool_snapshot, and checks the fields of the result and the text render_spool_snapshot
 * makes of it. The fixture supplies a scratch directory and, on request, a spool with the messages
 * table. Most tests close their writing connection before the snapshot by ending a block; the
 * others keep it open on purpose, for a live WAL or a lock. Several compare the directory before
 * and after to show that reading changes nothing. A spool that cannot be read is told through
 * `problem`, a reading with reservations through `note`.
 */
#include "support/evidence/spool_snapshot.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>

#include "common/spool_schema.hpp"
#include "common/sqlite.hpp"
#include "common/testing/scratch_directory.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

// The first open creates the file, so a test needs no separate step to make a spool.
constexpr int write_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// The statement comes from the shared schema, so the expected column order and defaults below
// depend on it and change with it.
constexpr std::string_view create_table = common::spool_schema::create_messages;

// What must not change when the spool is read: the directory's names, each file's bytes and
// modification time.
struct DirectoryState {
  // A -wal, -shm or -journal file created by the reading would show up here as a new name. The set
  // is sorted, so the order of the directory listing does not matter.
  std::set<std::string> names;
  // Bytes of the one file passed to `of`, which in these tests is the main database file.
  std::string content;
  // Catches a write that puts the same bytes back, which the content alone would not show.
  timespec modified{};

  static DirectoryState of(const fs::path& directory, const fs::path& file) {
    DirectoryState state;
    for (const auto& item : fs::directory_iterator(directory)) {
      state.names.insert(item.path().filename().native());
    }
    std::ifstream in(file, std::ios::binary);
    state.content.assign(std::istreambuf_iterator<char>(in), {});
    struct stat status {};
    // EXPECT and not ASSERT, because a fatal assertion returns void and cannot be used in a
    // function with a result.
    EXPECT_EQ(::stat(file.c_str(), &status), 0);
    state.modified = status.st_mtim;
    return state;
  }
  // googletest finds this by argument-dependent lookup when a comparison fails. It gives the size
  // in place of the content, which would put a binary database into the log.
  friend void PrintTo(const DirectoryState& state, std::ostream* out) {
    for (const auto& name : state.names)
      *out << name << " ";
    *out << state.content.size() << " bytes, mtime " << state.modified.tv_sec << "."
         << state.modified.tv_nsec;
  }
  // timespec has no equality operator of its own, so both of its parts are compared.
  bool operator==(const DirectoryState& other) const {
    return names == other.names && content == other.content &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

class SpoolSnapshotTest : public ::testing::Test {
 protected:
  // The caller owns the connection, and the time it is closed matters: closing the last one on a
  // WAL spool checkpoints it and deletes the side files.
  common::sqlite::Connection create_spool() {
    common::sqlite::Connection db(spool_, write_flags);
    db.execute(create_table);
    return db;
  }
  // The order of these three members counts: each path is built from the member above it, and the
  // directory is destroyed last.
  const common::testing::ScratchDirectory scratch_{"spool_snapshot_test"};
  const fs::path perch_ = scratch_.path();
  const fs::path spool_ = perch_ / "spool.db";
};

TEST_F(SpoolSnapshotTest, ShowsTheRowsAsStoredWithoutChangingAnything) {
  {
    common::sqlite::Connection db = create_spool();
    // SQLite keeps a value it cannot convert to the column's type, so 'yes', 1.5 and the blobs are
    // stored as given. The rows cover a doubled quote, control characters, a text longer than the
    // cut, and columns left to their defaults.
    db.execute(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES"
        " ('friend', 'Hello from integration test', 0, 0);"
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES"
        " ('it''s me', 'line one' || char(10) || char(27) || '[2J' || char(13), 1700000000, 60,"
        " 'yes');"
        "INSERT INTO messages (from_id, body, created_at, delivered) VALUES"
        " ('long', printf('%.100c', 'x'), 5, 1);"
        "INSERT INTO messages (from_id, body, created_at) VALUES (x'ff41', x'00ff', 1.5)");
  }
  // Taken after the block, when the writer is closed and has nothing left to write.
  const DirectoryState before = DirectoryState::of(perch_, spool_);

  const SpoolSnapshot snapshot = read_spool_snapshot(perch_, spool_);

  EXPECT_EQ(DirectoryState::of(perch_, spool_), before);
  EXPECT_EQ(snapshot.problem, "");
  EXPECT_EQ(snapshot.note, "");
  // Text is quoted as in SQL, with control characters escaped: char(27) becomes \x1b and char(13)
  // becomes \r. The 100 characters of row 3 are cut to 60, with the dots after the closing quote.
  // The sequence table stands at 4, the highest id given out.
  EXPECT_EQ(render_spool_snapshot(snapshot, "msg-agent/spool.db", "  "),
            "  msg-agent/spool.db: 4 rows in messages\n"
            "      id 1, from_id 'friend', created_at 0, ttl_seconds 0, delivered 0, body 'Hello "
            "from integration test'\n"
            "      id 2, from_id 'it''s me', created_at 1700000000, ttl_seconds 60, delivered "
            "'yes', body 'line one\\n\\x1b[2J\\r'\n"
            "      id 3, from_id 'long', created_at 5, ttl_seconds 0, delivered 1, body '" +
                std::string(60, 'x') +
                "'...\n"
                "      id 4, from_id X'FF41', created_at 1.5, ttl_seconds 0, delivered 0, body "
                "X'00FF'\n"
                "  msg-agent/spool.db: 1 row in sqlite_sequence\n"
                "      name 'messages', seq 4\n");
}

// A spool in WAL mode with no -shm beside it cannot be read plainly without creating one; the
// snapshot reads it as immutable instead and says so, still creating nothing.
TEST_F(SpoolSnapshotTest, ReadsAWalSpoolWithoutCreatingItsSideFiles) {
  {
    common::sqlite::Connection db = create_spool();
    db.execute("PRAGMA journal_mode=WAL");
    db.execute("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'b', 1)");
  }
  // Closing the last connection moved the row into the main file and deleted the WAL, while the
  // file's header still says WAL mode. That is the state under test, so it is confirmed first.
  ASSERT_FALSE(fs::exists(perch_ / "spool.db-wal"));
  const DirectoryState before = DirectoryState::of(perch_, spool_);

  const SpoolSnapshot snapshot = read_spool_snapshot(perch_, spool_);

  EXPECT_EQ(DirectoryState::of(perch_, spool_), before);
  EXPECT_EQ(snapshot.problem, "");
  EXPECT_EQ(snapshot.row_count, 1);
}

// A product that leaves a process holding the spool: the snapshot still sees committed rows.
TEST_F(SpoolSnapshotTest, ReadsAWalSpoolThatIsStillOpenElsewhere) {
  // Kept open to the end of the test, so that both the -wal and the -shm stay beside the spool
  // during the snapshot.
  common::sqlite::Connection db = create_spool();
  db.execute("PRAGMA journal_mode=WAL");
  db.execute("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'b', 1)");
  ASSERT_TRUE(fs::exists(perch_ / "spool.db-wal"));

  const SpoolSnapshot snapshot = read_spool_snapshot(perch_, spool_);

  EXPECT_EQ(snapshot.problem, "");
  // No remark: with the -shm there, the spool is read in the ordinary way and the row in the WAL
  // is counted.
  EXPECT_EQ(snapshot.note, "");
  EXPECT_EQ(snapshot.row_count, 1);
}

// A WAL left without its -shm cannot be read without creating one: the snapshot reads the main
// file alone and says what it may miss.
TEST_F(SpoolSnapshotTest, SaysWhatAWalWithoutItsShmHides) {
  const fs::path copy = perch_ / "copy";
  {
    common::sqlite::Connection db = create_spool();
    db.execute("PRAGMA journal_mode=WAL");
    // Moves the new table into the main file and empties the WAL, so that the row inserted next is
    // in the WAL alone.
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    db.execute("INSERT INTO messages (from_id, body, created_at) VALUES ('in', 'wal', 1)");
    fs::create_directory(copy);
    // Copied while the connection is open, because closing it would checkpoint the row and delete
    // the WAL. The -shm is left out of the copy on purpose.
    fs::copy_file(spool_, copy / "spool.db");
    fs::copy_file(perch_ / "spool.db-wal", copy / "spool.db-wal");
  }
  const DirectoryState before = DirectoryState::of(copy, copy / "spool.db");

  const SpoolSnapshot snapshot = read_spool_snapshot(copy, copy / "spool.db");

  EXPECT_EQ(DirectoryState::of(copy, copy / "spool.db"), before);
  EXPECT_EQ(snapshot.problem, "");
  // The checkpoint brought the table into the copy's main file but the row came after it, so the
  // table is found and is empty.
  EXPECT_EQ(snapshot.row_count, 0);
  EXPECT_EQ(render_spool_snapshot(snapshot, "spool.db", ""),
            "spool.db: 0 rows in messages\n"
            "    (read as immutable without its -shm: changes still in spool.db-wal are not "
            "shown)\n"
            "spool.db: 0 rows in sqlite_sequence\n");
}

TEST_F(SpoolSnapshotTest, ShowsTheFirstRowsAndCountsTheRest) {
  {
    common::sqlite::Connection db = create_spool();
    // Rows 1 to 120 get the bodies b1 to b120, so each row shown can be told by its number.
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)"
        " INSERT INTO messages (from_id, body, created_at) SELECT 'f', 'b' || i, i FROM n");
  }
  const SpoolSnapshot snapshot = read_spool_snapshot(perch_, spool_);
  EXPECT_EQ(snapshot.row_count, 120);
  // Fatal, because back() on an empty list is undefined.
  ASSERT_EQ(snapshot.rows.size(), spool_rows_shown);
  // With ids from 1 and 50 rows shown, the last is 50 and the rendering must report 120 - 50 = 70
  // more.
  EXPECT_EQ(snapshot.rows.back().id, "50");
  const std::string text = render_spool_snapshot(snapshot, "spool.db", "");
  EXPECT_NE(text.find("    id 50, from_id 'f', created_at 50, ttl_seconds 0, delivered 0, "
                      "body 'b50'\n    ... and 70 more rows\nspool.db: 1 row in sqlite_sequence\n"),
            std::string::npos)
      << text;
}

// A product keeps more than `messages` in its spool (which message a hook holds, when each was
// shown): every table is shown, its stored columns by name, its rows cut as the messages' are,
// and a virtual table is named without running its module.
TEST_F(SpoolSnapshotTest, ShowsEveryTableOfTheSpool) {
  {
    common::sqlite::Connection db = create_spool();
    // Each table tests something else: a generated column, a table without rowid, a table and
    // column whose names contain quotes or a newline, and a virtual table. The long value ends in
    // an escape character, which the cut must drop together with the characters before it.
    db.execute(
        "INSERT INTO messages (from_id, body, created_at) VALUES ('friend', 'hi', 0);"
        "CREATE TABLE handouts (message_id INTEGER PRIMARY KEY, holder_pid INTEGER NOT NULL,"
        " twice AS (holder_pid * 2));"
        "INSERT INTO handouts (message_id, holder_pid) VALUES (1, 4242), (2, 17);"
        "CREATE TABLE shown (shown_at INTEGER NOT NULL, message_id INTEGER NOT NULL,"
        " PRIMARY KEY (shown_at, message_id)) WITHOUT ROWID;"
        "INSERT INTO shown VALUES (1700000000, 1);"
        "CREATE TABLE \"it\"\"s\nodd\" (\"a\"\"b\");"
        "INSERT INTO \"it\"\"s\nodd\" VALUES (printf('%.100c', 'v') || char(27));"
        "CREATE VIRTUAL TABLE search USING fts5(text);");
  }
  const DirectoryState before = DirectoryState::of(perch_, spool_);

  const SpoolSnapshot snapshot = read_spool_snapshot(perch_, spool_);

  EXPECT_EQ(DirectoryState::of(perch_, spool_), before);
  ASSERT_EQ(snapshot.problem, "");
  const std::string text = render_spool_snapshot(snapshot, "spool.db", "");
  // Each block is searched for on its own, since the shadow tables of the fts5 table stand among
  // them and their content is SQLite's affair. The newline in a table name is shown as \n, so a
  // name cannot break the layout.
  for (const std::string& line : {
           std::string("spool.db: 2 rows in handouts\n"
                       "    message_id 1, holder_pid 4242\n"
                       "    message_id 2, holder_pid 17\n"
                       "    (1 column not shown: generated, or past the first 16)\n"),
           std::string("spool.db: 1 row in it\"s\\nodd\n"
                       "    a\"b '" +
                       std::string(value_shown_characters, 'v') + "'...\n"),
           std::string("spool.db: table search: a virtual table, not read\n"),
           std::string("spool.db: 1 row in shown\n"
                       "    shown_at 1700000000, message_id 1\n"),
           std::string("spool.db: 1 row in sqlite_sequence\n"
                       "    name 'messages', seq 1\n"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // The fts5 table's own shadow tables are ordinary ones and are shown with the rest.
  EXPECT_EQ(snapshot.table_count, snapshot.tables.size());
}

// A schema of thousands of tables, or of hundreds of columns, costs a bounded report.
TEST_F(SpoolSnapshotTest, BoundsTheTablesAndColumnsShown) {
  {
    common::sqlite::Connection db = create_spool();
    // Gives "c0, c1, ..., c99", one hundred columns.
    std::string columns;
    for (int i = 0; i < 100; ++i)
      columns += (i == 0 ? "c" : ", c") + std::to_string(i);
    std::string sql =
        "CREATE TABLE aa_wide (" + columns + "); INSERT INTO aa_wide (c0, c99) VALUES (0, 99);";
    for (int i = 0; i < 300; ++i)
      sql += "CREATE TABLE t" + std::to_string(1000 + i) + " (x);";
    // The 300 small tables, aa_wide and sqlite_sequence make 302. The messages table has its own
    // place in the snapshot and is not in this count.
    db.execute(sql);
  }
  const SpoolSnapshot snapshot = read_spool_snapshot(perch_, spool_);
  ASSERT_EQ(snapshot.problem, "");
  EXPECT_EQ(snapshot.table_count, 302U);  // with sqlite_sequence
  ASSERT_EQ(snapshot.tables.size(), spool_tables_shown);
  // The wide table is expected at the front, where the table limit cannot drop it.
  EXPECT_EQ(snapshot.tables.front().columns.size(), spool_columns_shown);
  // With the first 16 columns shown, 100 - 16 = 84 are left out, and c99 is among them although it
  // has a value.
  EXPECT_EQ(snapshot.tables.front().columns_not_shown, 100 - spool_columns_shown);
  const std::string text = render_spool_snapshot(snapshot, "spool.db", "");
  // 302 tables less the 20 shown leave 282.
  EXPECT_TRUE(text.ends_with("spool.db: ... and 282 more tables\n")) << text;
  EXPECT_NE(text.find("    c0 0, c1 NULL, "), std::string::npos) << text;
}

// Whatever the product left in place of a readable spool, the snapshot is one line saying why,
// and it returns: a FIFO would block SQLite's open, so nothing that is not a regular file is
// opened.
TEST_F(SpoolSnapshotTest, ReportsAnUnreadableSpoolInOneLine) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas capture nothing and get the spool's path as their
    // argument.
    void (*lay)(const fs::path& spool);
    std::string line;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {},
       "spool.db: cannot inspect spool.db: No such file or directory\n"},
      {"a FIFO", [](const fs::path& spool) { ASSERT_EQ(::mkfifo(spool.c_str(), 0600), 0); },
       "spool.db: spool.db is a FIFO, not opened\n"},
      {"a FIFO as its journal",
       [](const fs::path& spool) {
         // The temporary connection is closed at the end of the statement, so a complete, readable
         // database is in place before the FIFO is laid beside it.
         common::sqlite::Connection(spool, write_flags).execute(create_table);
         // SQLite looks for a journal beside the spool to see whether a rollback is due, so the
         // side files have to be checked as well as the spool itself.
         ASSERT_EQ(::mkfifo((spool.native() + "-journal").c_str(), 0600), 0);
       },
       "spool.db: spool.db-journal is a FIFO, not opened\n"},
      {"a FIFO as its WAL",
       [](const fs::path& spool) {
         common::sqlite::Connection(spool, write_flags).execute(create_table);
         // The spool is not in WAL mode here; a FIFO under the side file's name is enough for it
         // to be refused.
         ASSERT_EQ(::mkfifo((spool.native() + "-wal").c_str(), 0600), 0);
       },
       "spool.db: spool.db-wal is a FIFO, not opened\n"},
      {"a link", [](const fs::path& spool) { fs::create_symlink("/etc/passwd", spool); },
       "spool.db: spool.db is a link, not opened\n"},
      {"a directory", [](const fs::path& spool) { fs::create_directory(spool); },
       "spool.db: spool.db is a directory, not opened\n"},
      {"garbage",
       [](const fs::path& spool) {
         // Does not start with the header of an SQLite database, so the file opens but the first
         // read is turned down by SQLite itself.
         std::ofstream(spool, std::ios::binary) << std::string(4096, '\x5a');
       },
       "spool.db: cannot read: file is not a database\n"},
      {"no messages table",
       [](const fs::path& spool) {
         common::sqlite::Connection(spool, write_flags).execute("CREATE TABLE other (x)");
       },
       "spool.db: cannot read: no such table: messages\n"},
      {"a view in place of messages",
       [](const fs::path& spool) {
         // Has the right name but lacks most of the columns. The answer names the kind of object
         // and not a missing column, so the kind is checked first.
         common::sqlite::Connection(spool, write_flags)
             .execute("CREATE VIEW messages AS SELECT 1 AS id, 2 AS delivered");
       },
       "spool.db: cannot read: messages is a view, not an ordinary table: not read\n"},
      {"a view without end in place of messages",
       [](const fs::path& spool) {
         // Has all six columns, so nothing but its kind gives it away. Reading or counting its
         // rows would never finish, so it has to be told from the schema.
         common::sqlite::Connection(spool, write_flags)
             .execute(
                 "CREATE VIEW messages AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1"
                 " FROM n) SELECT i AS id, i AS from_id, i AS body, i AS created_at,"
                 " i AS ttl_seconds, i AS delivered FROM n");
       },
       "spool.db: cannot read: messages is a view, not an ordinary table: not read\n"},
      {"a generated column",
       [](const fs::path& spool) {
         common::sqlite::Connection db(spool, write_flags);
         // The body would be computed as 'friend!', a value that is not stored in the row, so the
         // table is refused and not shown with it.
         db.execute(
             "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id, created_at, ttl_seconds,"
             " delivered, body AS (from_id || '!'));"
             "INSERT INTO messages (from_id) VALUES ('friend')");
       },
       "spool.db: cannot read: messages.body is a generated column, not an ordinary one: not "
       "read\n"},
      {"no body column",
       [](const fs::path& spool) {
         common::sqlite::Connection(spool, write_flags)
             .execute(
                 "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id, created_at,"
                 " ttl_seconds, delivered)");
       },
       "spool.db: cannot read: no such column: body\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one directory, so the last one's leavings go first: a FIFO named as the
    // journal would decide the next case's answer too. remove_all deletes a link without touching
    // its target.
    for (const fs::directory_entry& left : fs::directory_iterator(perch_))
      fs::remove_all(left.path());
    // A failed ASSERT inside one of these lambdas leaves only the lambda; the snapshot is still
    // read and compared.
    c.lay(spool_);
    const SpoolSnapshot snapshot = read_spool_snapshot(perch_, spool_);
    EXPECT_TRUE(snapshot.rows.empty());
    // Compares the whole text, so nothing may follow the one line, such as a list of the other
    // tables.
    EXPECT_EQ(render_spool_snapshot(snapshot, "spool.db", ""), c.line);
  }
}

// A product's values may be of any size: each is cut, and the rows shown stop at a bound, so the
// report stays small whatever the spool holds.
TEST_F(SpoolSnapshotTest, CutsEveryValueAndBoundsTheRowsShown) {
  {
    // Columns without types: a product's table may hold anything in any of them.
    common::sqlite::Connection db(spool_, write_flags);
    // Since `id` is not an INTEGER PRIMARY KEY here, it can hold a long text like the other
    // columns.
    db.execute("CREATE TABLE messages (id, from_id, body, created_at, ttl_seconds, delivered)");
    // The first row mixes values of a million characters or bytes with ones just past the cut: 70
    // characters, and 140 hex digits that make 70 bytes. The 40 rows after it hold 100000
    // characters each in two columns, at three bytes a character in UTF-8.
    db.execute(
        "INSERT INTO messages (id, from_id, body, created_at, ttl_seconds, delivered) VALUES"
        " (printf('%.1000000c', 'i'), printf('%.1000000c', 'f'), 'b', zeroblob(1000000),"
        " printf('%.70c', 't'), x'" +
        std::string(140, 'a') +
        "');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
        " INSERT INTO messages SELECT 'j' || i, printf('%.100000c', char(0x202e)),"
        " printf('%.100000c', char(0x202e)), i, 0, 0 FROM n");
  }
  const SpoolSnapshot snapshot = read_spool_snapshot(perch_, spool_);
  ASSERT_EQ(snapshot.problem, "");
  EXPECT_EQ(snapshot.row_count, 41);
  ASSERT_FALSE(snapshot.rows.empty());
  const SpoolRow& first = snapshot.rows.front();
  EXPECT_EQ(first.id, "'" + std::string(value_shown_characters, 'i') + "'...");
  EXPECT_EQ(first.from_id, "'" + std::string(value_shown_characters, 'f') + "'...");
  // A blob is cut by bytes and each byte is shown as two digits, so there are twice as many digits
  // as characters in a cut text.
  EXPECT_EQ(first.created_at, "X'" + std::string(2 * value_shown_characters, '0') + "'...");
  EXPECT_EQ(first.ttl_seconds, "'" + std::string(value_shown_characters, 't') + "'...");
  EXPECT_EQ(first.delivered, "X'" + std::string(2 * value_shown_characters, 'A') + "'...");
  // Shorter than the cut, so it is shown whole and without dots.
  EXPECT_EQ(first.body_start, "'b'");

  const std::string text = render_spool_snapshot(snapshot, "spool.db", "");
  EXPECT_LT(text.size(), 2 * spool_shown_bytes) << text.size();
  // The limit on the number of rows is 50 and would let all 41 through, so it must be the limit on
  // bytes that stopped them.
  EXPECT_LT(snapshot.rows.size(), 41U);
  // The text can end with the messages' rows because this table has no AUTOINCREMENT, and so there
  // is no sqlite_sequence to list after it.
  EXPECT_TRUE(text.ends_with(" more rows\n")) << text.substr(text.size() - 200);
}

// A directory above the spool turned into a link out of the home: the rows over there are not
// shown as the home's.
TEST_F(SpoolSnapshotTest, DoesNotFollowALinkAboveTheSpoolOutOfTheHome) {
  // Both directories lie in the same scratch directory, but only `home` is passed as the boundary,
  // so its sibling counts as outside.
  const fs::path home = perch_ / "home";
  const fs::path outside = perch_ / "outside";
  fs::create_directories(home);
  fs::create_directories(outside);
  // A readable spool, so following the link would give a snapshot without a problem and fail the
  // test.
  common::sqlite::Connection(outside / "spool.db", write_flags).execute(create_table);
  fs::create_directory_symlink(outside, home / "perch");

  const SpoolSnapshot snapshot = read_spool_snapshot(home, home / "perch" / "spool.db");
  // Names the directory that is the link, not the spool below it.
  EXPECT_EQ(snapshot.problem,
            (home / "perch").string() + ": a link leads out of the sandbox home, not followed");
}

// The snapshot opens the spool as the spool store does: a path SQLite would cut or refuse is named
// with its length, as the scenarios' counts name it, before SQLite sees it.
TEST_F(SpoolSnapshotTest, SaysAPathPastSqlitesLimitWithItsLength) {
  // Each step adds a slash and 40 characters, so every single name stays well within the file
  // system's limit. The path ends at 520 to 560 bytes, and "/spool.db" adds 9 more, which puts it
  // past 504 in every case.
  fs::path deep = perch_;
  while (deep.string().size() < 520)
    deep /= std::string(40, 'p');
  fs::create_directories(deep);
  const fs::path spool = deep / "spool.db";
  // The file exists but is no database, so an answer about the length shows that the path was
  // judged before the content.
  std::ofstream(spool, std::ios::binary) << "a spool SQLite could not even have made";

  const SpoolSnapshot snapshot = read_spool_snapshot(perch_, spool);
  EXPECT_EQ(snapshot.problem, spool.string() + ": path too long for SQLite: " +
                                  std::to_string(spool.string().size()) +
                                  " bytes, SQLite takes at most 504");
}

// A lock held by a process the product left behind costs at most the busy timeout.
TEST_F(SpoolSnapshotTest, ReadsPastALockHeldElsewhere) {
  common::sqlite::Connection db = create_spool();
  db.execute("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'b', 1)");
  // Without WAL mode an exclusive transaction keeps other connections from reading, so a plain
  // read finds the spool locked. Declared after `db`, the transaction ends before its connection
  // closes.
  common::sqlite::Transaction lock(db, "BEGIN EXCLUSIVE");
  // Not committed and still in this connection's cache, so the main file holds only the first row.
  db.execute("INSERT INTO messages (from_id, body, created_at) VALUES ('c', 'd', 2)");

  // Runs on the thread that holds the lock, so waiting cannot free it; the call returns only
  // because the wait has a limit.
  const SpoolSnapshot snapshot = read_spool_snapshot(perch_, spool_);

  EXPECT_EQ(snapshot.problem, "");
  EXPECT_EQ(snapshot.row_count, 1);  // the committed row; the open transaction is not seen
  // The rows were obtained despite the lock, so the lock is told as a note and `problem` stays
  // empty.
  EXPECT_NE(snapshot.note.find("database is locked"), std::string::npos) << snapshot.note;
}

}  // namespace
}  // namespace support
