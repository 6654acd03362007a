// What a hostile product may leave where the suite reads: each read fails the test at once with
// the path and what is there, never blocks, never follows a link out of the home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "common/file_io.hpp"
#include "common/unique_fd.hpp"
#include "scenarios/scenario_files.hpp"
#include "support/files.hpp"
#include "support/perch.hpp"
#include "support/sandbox.hpp"
#include "support/spool_store.hpp"
#include "test_helpers.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using testing::failure_message;

// A failed ASSERT returns from this helper alone, so the calling lambda would still go on to its
// next statement.
void make_fifo(const fs::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// A bound socket at `path`, kept for the life of the returned descriptor.
common::UniqueFd make_socket(const fs::path& path) {
  common::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return listener;
}

void make_huge(const fs::path& path) {
  const common::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::ftruncate(file.get(), common::default_read_bound + 1), 0);  // sparse
}

TEST(Leftovers, HostileEntriesWhereTheSuiteReadsFailNamingPathAndType) {
  const SandboxHome outside = setup_sandbox_home();
  write_file(outside.path() / "secret", "test-session-cache-006 cache-agent");

  const fs::path cache = fs::path(".kiv") / "vekery" / ".session-cache";
  const fs::path inbox = fs::path(".kiv") / "vekery" / "agent" / "inbox";
  const fs::path spool = fs::path(".kiv") / "vekery" / "agent" / "spool.db";
  common::UniqueFd socket_keeper;
  const struct {
    const char* name;
    std::function<void(const fs::path& home)> leave;
    std::function<void(const fs::path& home)> read;
    fs::path reported;
    std::string expected_tail;
    std::string_view prefix = {};
  } cases[] = {
      {"session cache is a FIFO", [&](const fs::path& h) { make_fifo(h / cache); },
       [&](const fs::path& h) { scenarios::read_utf8_file(h, h / cache); }, cache,
       ": is a FIFO, not a regular file"},
      {"session cache is a socket",
       [&](const fs::path& h) { socket_keeper = make_socket(h / cache); },
       [&](const fs::path& h) { scenarios::read_utf8_file(h, h / cache); }, cache,
       ": is a socket, not a regular file"},
      {"session cache links to a device",
       [&](const fs::path& h) { fs::create_symlink("/dev/zero", h / cache); },
       [&](const fs::path& h) { scenarios::read_utf8_file(h, h / cache); }, cache,
       ": a link leads out of the sandbox home, not followed"},
      {"session cache links out of the home",
       [&](const fs::path& h) { fs::create_symlink(outside.path() / "secret", h / cache); },
       [&](const fs::path& h) { scenarios::read_utf8_file(h, h / cache); }, cache,
       ": a link leads out of the sandbox home, not followed"},
      {"session cache is huge", [&](const fs::path& h) { make_huge(h / cache); },
       [&](const fs::path& h) { scenarios::read_utf8_file(h, h / cache); }, cache,
       ": larger than " + std::to_string(common::default_read_bound) + " bytes, not read"},
      {"inbox links out of the home",
       [&](const fs::path& h) {
         fs::remove(h / inbox);
         fs::create_directory_symlink(outside.path(), h / inbox);
       },
       [&](const fs::path& h) { scenarios::count_directory_entries(h, h / inbox); }, inbox,
       ": a link leads out of the sandbox home, not followed", "failed to list "},
      {"inbox is a FIFO",
       [&](const fs::path& h) {
         fs::remove(h / inbox);
         make_fifo(h / inbox);
       },
       [&](const fs::path& h) { scenarios::count_directory_entries(h, h / inbox); }, inbox,
       ": Not a directory", "failed to list "},
      {"spool.db is a FIFO", [&](const fs::path& h) { make_fifo(h / spool); },
       [&](const fs::path& h) { SpoolStore::open(h, h / spool); }, spool,
       ": is a FIFO, not a regular file"},
      {"spool.db-wal is a FIFO",
       [&](const fs::path& h) {
         write_file(h / spool, "");
         make_fifo(h / (spool.string() + "-wal"));
       },
       [&](const fs::path& h) { SpoolStore::open(h, h / spool); }, spool.string() + "-wal",
       ": is a FIFO, not a regular file"},
      {"spool.db is a link",
       [&](const fs::path& h) { fs::create_symlink(outside.path() / "secret", h / spool); },
       [&](const fs::path& h) { SpoolStore::open(h, h / spool); }, spool,
       ": is a symbolic link, not a regular file"},
  };
  for (const auto& c : cases) {
    const SandboxHome home = setup_sandbox_home();
    register_agent(home.path(), "agent", "session");
    c.leave(home.path());
    const std::string message = failure_message([&] { c.read(home.path()); });
    EXPECT_EQ(message,
              std::string(c.prefix) + (home.path() / c.reported).string() + c.expected_tail)
        << c.name;
  }
  EXPECT_EQ(read_file(outside.path() / "secret"), "test-session-cache-006 cache-agent");
}

// Links inside the home are followed, absolute ones included, as long as every step stays in
// it; only what really leads out is refused.
TEST(Leftovers, LinksAreFollowedWhileTheyStayInTheHome) {
  const SandboxHome outside = setup_sandbox_home();
  write_file(outside.path() / "secret", "outside");
  const SandboxHome home = setup_sandbox_home();
  const fs::path h = home.path();
  // The agent directory is needed by the link spelled with dots: agent/../cache-file resolves only
  // if agent exists.
  fs::create_directories(h / ".kiv" / "vekery" / "agent");
  write_file(h / ".kiv" / "vekery" / "cache-file", "inside");
  const fs::path cache = h / ".kiv" / "vekery" / ".session-cache";
  const std::string out = ": a link leads out of the sandbox home, not followed";
  const struct {
    const char* name;
    // Links may be listed before their targets exist, as with the one to `relative`, since
    // creating a symbolic link does not look at its target.
    std::vector<std::pair<fs::path, fs::path>> links;  // link, target
    // The leading ": " decides which is meant: "inside" is compared with the bytes read, while a
    // text such as ": Too many levels of symbolic links" is appended to the cache path and
    // compared with the failure.
    std::string read_or_failure;                       // the bytes read, or the failure's tail
  } cases[] = {
      {"absolute, to a file beside it", {{cache, h / ".kiv/vekery/cache-file"}}, "inside"},
      {"absolute, spelled with dots", {{cache, h / ".kiv/./vekery/agent/../cache-file"}}, "inside"},
      {"absolute directory, then a file below it",
       {{h / "dir-link", h / ".kiv/vekery"}, {cache, h / "dir-link/cache-file"}},
       "inside"},
      {"absolute, to a relative link inside",
       {{cache, h / "relative"}, {h / "relative", ".kiv/vekery/cache-file"}},
       "inside"},
      {"absolute, out of the home", {{cache, outside.path() / "secret"}}, out},
      {"absolute, out through dots",
       {{cache, h / ".." / outside.path().filename() / "secret"}},
       out},
      {"absolute inside, then relative out",
       {{cache, h / "up"}, {h / "up", "../" + outside.path().filename().string() + "/secret"}},
       out},
      {"absolute, in a loop",
       {{cache, h / "loop"}, {h / "loop", h / ".kiv/vekery/.session-cache"}},
       ": Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pair holds the link first, but create_symlink takes the target first.
    for (const auto& [link, target] : c.links)
      fs::create_symlink(target, link);
    if (c.read_or_failure.starts_with(": ")) {
      EXPECT_EQ(failure_message([&] { read_product_file(h, cache); }),
                cache.string() + c.read_or_failure);
    } else {
      EXPECT_EQ(read_product_file(h, cache), c.read_or_failure);
    }
    // The home is shared by the cases, so the names must be free again for the next one.
    // fs::remove deletes the link itself, and cache-file stays.
    for (const auto& [link, target] : c.links)
      fs::remove(link);
  }
}

// Presence reads metadata only: a link to a FIFO is present and nothing waits for a writer.
TEST(Leftovers, PresenceThroughALinkToAFifoDoesNotBlock) {
  const SandboxHome home = setup_sandbox_home();
  make_fifo(home.path() / "fifo");
  fs::create_symlink(home.path() / "fifo", home.path() / ".idle-ready");
  EXPECT_TRUE(is_present(home.path() / ".idle-ready"));
}

// Builds a directory whose spool path is over SQLite's limit while the file system still accepts
// it, so the failure comes from the length and not from a missing directory.
TEST(Leftovers, SpoolPathPastSqlitesLimitSaysSoWithItsLength) {
  const SandboxHome home = setup_sandbox_home();
  fs::path deep = home.path();
  // Each step adds 41 bytes, a slash and 40 letters, so from a short home the loop stops between
  // 520 and 560 bytes. Short components keep below the limit on a single file name.
  while (deep.string().size() < 520)
    deep /= std::string(40, 'p');
  fs::create_directories(deep);
  const fs::path spool = spool_path(deep);
  const std::string message = failure_message([&] { SpoolStore::open(home.path(), spool); });
  // The length reported is that of the whole spool path, so "/spool.db" adds 9 bytes to the
  // directory's length.
  EXPECT_EQ(message, spool.string() +
                         ": path too long for SQLite: " + std::to_string(spool.string().size()) +
                         " bytes, SQLite takes at most " + "504")
      << message;
}

}  // namespace
}  // namespace support
