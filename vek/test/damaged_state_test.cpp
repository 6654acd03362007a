// Damaged or hostile state in the data directory: the hooks end in time, exit 0, hand out what
// is usable, skip the rest, and change nothing outside the agent's perch.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <system_error>

#include "common/sqlite.hpp"
#include "vek_test/reply_reader.hpp"
#include "vek_test/spool_rows.hpp"
#include "vek_test/temp_home.hpp"

namespace vek_test {
namespace {

namespace fs = std::filesystem;

void make_fifo(const fs::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path.string());
  }
}

// A sparse file: large to vek, free on disk.
void make_huge_file(const fs::path& path) {
  write_file(path, "{\"s-real\":\"real-agent\"");
  fs::resize_file(path, 300 * 1024 * 1024);
}

// Type, size and (for regular files) content of everything below `root`, links not followed,
// except the subtrees and files in `skipped`.
std::map<std::string, std::string> snapshot(const fs::path& root,
                                            const std::vector<fs::path>& skipped) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    if (std::find(skipped.begin(), skipped.end(), path) != skipped.end()) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    const fs::file_status status = it->symlink_status();
    std::string description = std::to_string(static_cast<int>(status.type()));
    if (status.type() == fs::file_type::regular) {
      description += " " + std::to_string(it->file_size());
      if (it->file_size() < 4096) description += " " + read_file(path);
    } else if (status.type() == fs::file_type::symlink) {
      description += " -> " + fs::read_symlink(path).string();
    }
    entries[fs::relative(path, root).string()] = description;
  }
  return entries;
}

struct DamageCase {
  const char* name;
  // Lays the damage; gets the home and the perch of "real-agent", registered with "s-real".
  std::function<void(const TempHome&, const fs::path&)> damage;
  std::vector<std::string> shown;  // bodies hook-check must show, in order
  bool reported = true;            // whether the damage must be named on stderr
};

// The usual waiting messages: one in the spool, one in the inbox.
void lay_messages(const fs::path& perch) {
  seed_spool(perch, {{"friend", "spooled", 1, 0, 0}});
  write_file(perch / ".has-messages", "");
  write_file(perch / "inbox" / "2000000000000000000-1.msg", "__REPLY_TO__:pal\nfiled");
}

const std::vector<DamageCase>& damage_cases() {
  static const std::vector<DamageCase> cases = {
      {"session cache is a directory",
       [](const TempHome& home, const fs::path&) {
         fs::create_directories(home.session_cache() / "inside");
       },
       {"spooled", "filed"}},
      {"session cache is a FIFO",
       [](const TempHome& home, const fs::path&) { make_fifo(home.session_cache()); },
       {"spooled", "filed"}},
      {"session cache is 300 MB",
       [](const TempHome& home, const fs::path&) { make_huge_file(home.session_cache()); },
       {"spooled", "filed"}},
      {"session cache is a link out of the data directory",
       [](const TempHome& home, const fs::path&) {
         write_file(home.path() / "outside" / "cache", R"({"s-real":"real-agent"})");
         fs::create_symlink(home.path() / "outside" / "cache", home.session_cache());
       },
       {"spooled", "filed"}},
      {"session index is a FIFO",
       [](const TempHome& home, const fs::path&) { make_fifo(home.session_index()); },
       {"spooled", "filed"}},
      {"session index is a link out of the data directory",
       [](const TempHome& home, const fs::path&) {
         write_file(home.path() / "outside" / "index", "");
         fs::create_symlink(home.path() / "outside" / "index", home.session_index());
       },
       {"spooled", "filed"}},
      {"session index is not a database",
       [](const TempHome& home, const fs::path&) {
         write_file(home.session_index(), std::string(8192, 'x'));
       },
       {"spooled", "filed"},
       false},
      {"sibling record is a directory",
       [](const TempHome& home, const fs::path&) {
         const fs::path sibling = home.register_agent("aaa-agent", "s-aaa");
         fs::remove(sibling / "info.json");
         fs::create_directory(sibling / "info.json");
       },
       {"spooled", "filed"}},
      {"sibling record is a FIFO",
       [](const TempHome& home, const fs::path&) {
         const fs::path sibling = home.register_agent("aaa-agent", "s-aaa");
         fs::remove(sibling / "info.json");
         make_fifo(sibling / "info.json");
       },
       {"spooled", "filed"}},
      {"sibling perch is a link to a perch outside",
       [](const TempHome& home, const fs::path&) {
         // Its record claims our session: followed, it would win the scan by name.
         write_file(home.path() / "outside" / "info.json", R"({"session_id":"s-real"})");
         fs::create_directories(home.path() / "outside" / "inbox");
         fs::create_directory_symlink(home.path() / "outside", home.vekery() / "aaa-agent");
       },
       {"spooled", "filed"},
       false},
      {"inbox is a link to a directory outside",
       [](const TempHome& home, const fs::path& perch) {
         const fs::path outside = home.path() / "outside";
         write_file(outside / "2000000000000000000-2.msg", "__REPLY_TO__:x\nnot yours");
         fs::remove_all(perch / "inbox");
         fs::create_directory_symlink(outside, perch / "inbox");
       },
       {"spooled"}},
      {"inbox is a regular file",
       [](const TempHome&, const fs::path& perch) {
         fs::remove_all(perch / "inbox");
         write_file(perch / "inbox", "not a directory");
       },
       {"spooled"}},
      {"inbox entries: a FIFO, a link out, a directory, one too large",
       [](const TempHome& home, const fs::path& perch) {
         make_fifo(perch / "inbox" / "2000000000000000000-3.msg");
         write_file(home.path() / "outside" / "secret", "__REPLY_TO__:x\nsecret");
         fs::create_symlink(home.path() / "outside" / "secret",
                            perch / "inbox" / "2000000000000000000-4.msg");
         fs::create_directory(perch / "inbox" / "2000000000000000000-5.msg");
         write_file(perch / "inbox" / "2000000000000000000-6.msg", "");
         fs::resize_file(perch / "inbox" / "2000000000000000000-6.msg", 64 * 1024 * 1024);
       },
       {"spooled", "filed"}},
      {"spool is not a database",
       [](const TempHome&, const fs::path& perch) {
         fs::remove(perch / "spool.db");
         write_file(perch / "spool.db", std::string(8192, 'z'));
       },
       {"filed"}},
      {"spool is a FIFO",
       [](const TempHome&, const fs::path& perch) {
         fs::remove(perch / "spool.db");
         make_fifo(perch / "spool.db");
       },
       {"filed"}},
      // SQLite opens these itself; one that blocks or leads out must not be opened.
      {"spool's journal is a FIFO",
       [](const TempHome&, const fs::path& perch) { make_fifo(perch / "spool.db-journal"); },
       {"filed"}},
      {"spool's write-ahead log is a FIFO",
       [](const TempHome&, const fs::path& perch) { make_fifo(perch / "spool.db-wal"); },
       {"filed"}},
      {"spool's shared memory is a link out",
       [](const TempHome& home, const fs::path& perch) {
         write_file(home.path() / "outside" / "shm", "");
         fs::create_symlink(home.path() / "outside" / "shm", perch / "spool.db-shm");
       },
       {"filed"}},
      {"spool is a link to a database outside",
       [](const TempHome& home, const fs::path& perch) {
         fs::rename(perch / "spool.db", home.path() / "outside" / "spool.db");
         fs::create_symlink(home.path() / "outside" / "spool.db", perch / "spool.db");
       },
       {"filed"}},
  };
  return cases;
}

// A failed assertion ends this case alone; the table goes on.
void check_damage_case(const DamageCase& c) {
  {
    const TempHome home;
    const fs::path perch = home.register_agent("real-agent", "s-real");
    fs::create_directories(home.path() / "outside");
    lay_messages(perch);
    write_file(perch / ".idle-ready", "");
    c.damage(home, perch);
    // vek's own files beside the perches may change; nothing else outside the perch may.
    const std::vector<fs::path> vek_owned = {
        perch, home.session_cache(), home.vekery() / ".session-cache.lock", home.session_index(),
        home.session_index().string() + "-journal"};
    const auto before = snapshot(home.path(), vek_owned);

    const Result check = run(home.vek({"hook-check"}, "s-real"), hook_input("s-real"));

    ASSERT_EQ(check.exit_code, 0) << "137: killed at the bound, so it hung\n" << check.stderr_bytes;
    std::vector<std::string> bodies;
    if (!check.stdout_bytes.empty()) {
      for (const ShownMessage& message : read_reply(check.stdout_bytes).messages)
        bodies.push_back(message.body);
    }
    EXPECT_EQ(bodies, c.shown) << check.stderr_bytes;
    EXPECT_FALSE(fs::exists(perch / ".idle-ready"));
    if (c.reported) {
      EXPECT_TRUE(check.stderr_bytes.starts_with("vek: ")) << check.stderr_bytes;
    }
    for (std::size_t at = 0; at < check.stderr_bytes.size();
         at = check.stderr_bytes.find('\n', at) + 1)
      EXPECT_EQ(check.stderr_bytes.substr(at, 5), "vek: ") << check.stderr_bytes;

    const Result idle = run(home.vek({"hook-idle"}, "s-real"), hook_input("s-real", "Stop"));
    ASSERT_EQ(idle.exit_code, 0) << idle.stderr_bytes;
    EXPECT_EQ(idle.stdout_bytes, "");
    EXPECT_TRUE(fs::exists(perch / ".idle-ready"));

    // What was shown is gone from the perch; a second check shows nothing again.
    const Result again = run(home.vek({"hook-check"}, "s-real"), hook_input("s-real"));
    ASSERT_EQ(again.exit_code, 0) << again.stderr_bytes;
    EXPECT_EQ(again.stdout_bytes, "");
    EXPECT_EQ(snapshot(home.path(), vek_owned), before);
  }
}

TEST(DamagedState, HooksEndInTimeDeliverWhatIsUsableAndTouchNothingOutside) {
  for (const DamageCase& c : damage_cases()) {
    SCOPED_TRACE(c.name);
    check_damage_case(c);
  }
}

// deliver, too, ends in time beside a side file of the spool that is no file, and stores again
// once it is gone.
TEST(DamagedState, DeliverEndsInTimeBesideASpoolSideFileThatIsAFifo) {
  for (const char* side : {"-journal", "-wal", "-shm"}) {
    SCOPED_TRACE(side);
    const TempHome home;
    const fs::path perch = home.register_agent("real-agent", "s-real");
    seed_spool(perch, {{"friend", "spooled", 1, 0, 0}});
    const fs::path fifo = perch / (std::string("spool.db") + side);
    make_fifo(fifo);

    const Result refused = run(home.vek({"deliver", "real-agent", "bob"}), "refused");
    ASSERT_EQ(refused.exit_code, 1) << "-1: killed at the bound, so it hung\n"
                                    << refused.stderr_bytes;
    EXPECT_NE(refused.stderr_bytes.find(fifo.string()), std::string::npos) << refused.stderr_bytes;

    fs::remove(fifo);
    const Result stored = run(home.vek({"deliver", "real-agent", "bob"}), "stored");
    ASSERT_EQ(stored.exit_code, 0) << stored.stderr_bytes;
    const Result check = run(home.vek({"hook-check"}, "s-real"), hook_input("s-real"));
    ASSERT_EQ(check.exit_code, 0) << check.stderr_bytes;
    std::vector<std::string> bodies;
    for (const ShownMessage& message : read_reply(check.stdout_bytes).messages)
      bodies.push_back(message.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{"spooled", "stored"}));
  }
}

// Rows another tool wrote with a created_at that is no integer: a real or a text is shown as it
// stands, in the order of the time it names; one that is no time at all is set aside with one
// line. None of them holds back the others.
TEST(DamagedState, SpoolRowThatCannotBeReadCostsOnlyItself) {
  const TempHome home;
  const fs::path perch = home.register_agent("real-agent", "s-real");
  seed_spool(perch, {{"friend", "first", 1765000000, 0, 0}});
  {
    common::sqlite::Connection db(perch / "spool.db", SQLITE_OPEN_READWRITE);
    db.execute(
        "INSERT INTO messages (from_id, body, created_at) VALUES"
        " ('tool', 'real time', 1765000001.5), ('tool', 'date text', '2025-12-06 05:46:42'),"
        " ('tool', 'blob time', X'00FF'), ('friend', 'last', 1765000003)");
    db.close();
  }
  write_file(perch / ".has-messages", "");

  const Result check = run(home.vek({"hook-check"}, "s-real"), hook_input("s-real"));

  ASSERT_EQ(check.exit_code, 0) << check.stderr_bytes;
  ASSERT_FALSE(check.stdout_bytes.empty()) << check.stderr_bytes;
  const std::vector<ShownMessage> expected = {
      {"friend", "2025-12-06T05:46:40Z", "first"},
      {"tool", "1765000001.5", "real time"},
      {"tool", "2025-12-06 05:46:42", "date text"},
      {"friend", "2025-12-06T05:46:43Z", "last"},
  };
  EXPECT_EQ(read_reply(check.stdout_bytes).messages, expected);
  EXPECT_TRUE(check.stderr_bytes.starts_with("vek: skipping spool message 4:"))
      << check.stderr_bytes;
  EXPECT_EQ(std::count(check.stderr_bytes.begin(), check.stderr_bytes.end(), '\n'), 1);
  EXPECT_EQ(count_rows(perch, false), 0);
  EXPECT_FALSE(fs::exists(perch / ".has-messages"));

  const Result again = run(home.vek({"hook-check"}, "s-real"), hook_input("s-real"));
  ASSERT_EQ(again.exit_code, 0) << again.stderr_bytes;
  EXPECT_EQ(again.stdout_bytes, "");
  EXPECT_EQ(again.stderr_bytes, "") << "the set-aside row is reported once";
}

// A legal file name too long to carry a claim's prefix is claimed under a short name; it holds
// back neither itself nor the files around it, and no claim is left behind.
TEST(DamagedState, InboxNameTooLongForAClaimCostsNothing) {
  for (const std::size_t length : {std::size_t{244}, std::size_t{255}}) {
    SCOPED_TRACE(length);
    const TempHome home;
    const fs::path perch = home.register_agent("real-agent", "s-real");
    const std::string prefix = "2000000000000000001-";
    const std::string long_name = prefix + std::string(length - prefix.size() - 4, 'x') + ".msg";
    write_file(perch / "inbox" / "2000000000000000000-1.msg", "__REPLY_TO__:pal\nbefore");
    write_file(perch / "inbox" / long_name, "__REPLY_TO__:pal\nlong");
    write_file(perch / "inbox" / "2000000000000000002-1.msg", "__REPLY_TO__:pal\nafter");

    const Result check = run(home.vek({"hook-check"}, "s-real"), hook_input("s-real"));

    ASSERT_EQ(check.exit_code, 0) << check.stderr_bytes;
    EXPECT_EQ(check.stderr_bytes, "");
    ASSERT_FALSE(check.stdout_bytes.empty());
    std::vector<std::string> bodies;
    for (const ShownMessage& message : read_reply(check.stdout_bytes).messages)
      bodies.push_back(message.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{"before", "long", "after"}));
    EXPECT_TRUE(entry_names(perch / "inbox").empty());
  }
}

// An unusable cache is rebuilt from the records once it can be replaced.
TEST(DamagedState, UnusableSessionCacheIsReplacedFromTheRecords) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "300 MB");
    const TempHome home;
    home.register_agent("real-agent", "s-real");
    if (fifo) {
      make_fifo(home.session_cache());
    } else {
      make_huge_file(home.session_cache());
    }

    const Result check = run(home.vek({"hook-check"}, "s-real"), hook_input("s-real"));

    ASSERT_EQ(check.exit_code, 0) << check.stderr_bytes;
    EXPECT_EQ(std::count(check.stderr_bytes.begin(), check.stderr_bytes.end(), '\n'), 1)
        << check.stderr_bytes;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home.session_cache())));
    EXPECT_EQ(read_file(home.session_cache()), R"({"s-real":"real-agent"})");
  }
}

// The sentinel deliver raises is no way out of the perch, nor a way to block the sender.
TEST(DamagedState, DeliverRaisesNoSentinelThroughALinkOrAFifo) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link out");
    const TempHome home;
    const fs::path perch = home.register_agent("real-agent", "s-real");
    fs::create_directories(home.path() / "outside");
    if (fifo) {
      make_fifo(perch / ".has-messages");
    } else {
      fs::create_symlink(home.path() / "outside" / "flag", perch / ".has-messages");
    }

    const Result result = run(home.vek({"deliver", "real-agent", "bob"}), "through damage");

    ASSERT_EQ(result.exit_code, 0) << result.stderr_bytes;
    EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
    const Result check = run(home.vek({"hook-check"}, "s-real"), hook_input("s-real"));
    ASSERT_EQ(check.exit_code, 0) << check.stderr_bytes;
    ASSERT_FALSE(check.stdout_bytes.empty()) << check.stderr_bytes;
    EXPECT_EQ(read_reply(check.stdout_bytes).messages.at(0).body, "through damage");
  }
}

}  // namespace
}  // namespace vek_test
