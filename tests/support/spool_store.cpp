// The spool store: the perch's SQLite database of messages waiting for delivery.
#include "support/spool_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "common/file_io.hpp"
#include "common/spool_schema.hpp"
#include "common/system_error.hpp"
#include "harness/check.hpp"
#include "support/interruption/interruption.hpp"
#include "support/reading/beneath.hpp"
#include "support/reading/sqlite_files.hpp"

namespace support {

namespace {

constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int read_only_flags =
    SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int busy_timeout_ms = 5000;

constexpr std::string_view create_table_sql = common::spool_schema::create_messages;
static_assert(create_table_sql.size() == 306);

constexpr std::string_view insert_sql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)";
static_assert(insert_sql.size() == 85);

// Every SQLite step funnels its error through here, so the failure carries SQLite's message.
// Steps that write into the suite's own fresh file are step boundaries: once an interruption's
// clean-up has begun, nothing more is written. Steps that read what the product left take no
// part in the clean-up's wait, so a file made to stall SQLite cannot stall the clean-up as well.
enum class Writes { no, yes };

template <typename Step>
auto sqlite_step(Step&& step, std::source_location where, Writes writes = Writes::yes) {
  try {
    std::optional<interruption::Step> boundary;
    if (writes == Writes::yes) boundary.emplace();
    return step();
  } catch (const common::sqlite::Error& error) {
    harness::fail(error.what(), where);
  }
}

}  // namespace

std::filesystem::path spool_path(const std::filesystem::path& perch) {
  return perch / "spool.db";
}

namespace {

// `directory` is where the spool and its side files lie; failures name them after `path`, as the
// caller gave it.
void check_spool_files(int directory, const std::filesystem::path& path,
                       std::source_location where) {
  const std::string database = path.filename().string();
  const std::optional<IrregularSqliteFile> found =
      first_irregular_sqlite_file(directory, database, false);
  if (!found) return;
  const std::string file = path.string() + found->name.substr(database.size());
  if (found->error != 0) harness::fail(file + ": " + common::error_text(found->error), where);
  harness::fail(
      file + ": is a " + std::string(common::file_type_name(found->type)) + ", not a regular file",
      where);
}

// The longest path the default VFS takes, companions' suffixes ("-journal") included.
std::size_t sqlite_path_limit() {
  const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  return vfs != nullptr ? static_cast<std::size_t>(vfs->mxPathname) : 512;
}

void check_path_length(const std::filesystem::path& path, std::source_location where) {
  const std::size_t length = path.string().size();
  constexpr std::size_t longest_suffix = std::string_view("-journal").size();
  const std::size_t limit = sqlite_path_limit();
  if (length + longest_suffix > limit) {
    harness::fail(path.string() + ": path too long for SQLite: " + std::to_string(length) +
                      " bytes, SQLite takes at most " + std::to_string(limit - longest_suffix),
                  where);
  }
}

// SQLite opened by path: the file it opened must be the one beneath the home, or a process the
// product left swapped a link in meanwhile.
void check_same_file(int directory, const std::filesystem::path& opened,
                     const std::filesystem::path& path, std::source_location where) {
  struct stat beneath {};
  struct stat by_path {};
  if (::fstatat(directory, path.filename().c_str(), &beneath, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::stat(opened.c_str(), &by_path) != 0 || beneath.st_dev != by_path.st_dev ||
      beneath.st_ino != by_path.st_ino) {
    harness::fail(path.string() + ": replaced while it was being opened, not read", where);
  }
}

common::sqlite::Connection open_spool(const std::filesystem::path& home,
                                      const std::filesystem::path& path, int flags,
                                      std::source_location where) {
  const std::filesystem::path full = path.is_absolute() ? path : home / path;
  common::UniqueFd directory;
  std::filesystem::path reached;
  try {
    directory = open_parent_resolving_beneath(home, full);
    reached = path_of_descriptor(directory.get()) / full.filename();
  } catch (const std::exception& error) {
    harness::fail(error.what(), where);
  }
  check_path_length(reached, where);
  check_spool_files(directory.get(), full, where);
  return sqlite_step(
      [&] {
        common::sqlite::Connection connection(reached, flags);
        check_same_file(directory.get(), reached, full, where);
        connection.set_busy_timeout(busy_timeout_ms);
        connection.limit_time(spool_time_limit);
        connection.limit_lengths(sqlite_value_limit, sqlite_statement_limit);
        return connection;
      },
      where, (flags & SQLITE_OPEN_READONLY) != 0 ? Writes::no : Writes::yes);
}

}  // namespace

SpoolStore SpoolStore::open(const std::filesystem::path& home, const std::filesystem::path& path,
                            std::source_location where) {
  return SpoolStore(open_spool(home, path, open_flags, where), false);
}

SpoolStore SpoolStore::open_to_read(const std::filesystem::path& home,
                                    const std::filesystem::path& path, std::source_location where) {
  return SpoolStore(open_spool(home, path, read_only_flags, where), true);
}

void SpoolStore::create_table(std::source_location where) {
  if (!connection_) harness::fail("the spool store is closed", where);
  sqlite_step([&] { connection_->execute(create_table_sql); }, where);
}

void SpoolStore::seed_pending_message(std::source_location where) {
  if (!connection_) harness::fail("the spool store is closed", where);
  sqlite_step(
      [&] {
        common::sqlite::Statement insert = connection_->prepare(insert_sql);
        insert.bind_text(1, "friend");
        insert.bind_text(2, "Hello from integration test");
        insert.bind_int64(3, 0);
        insert.bind_int64(4, 0);
        while (insert.step()) {
        }
      },
      where);
}

namespace {

// The rows themselves are counted, never an index: a product can relabel an index (through
// writable_schema) as one on `delivered` while it holds other keys, and a count read from it would
// show rows flagged that are not.
std::int64_t count(common::sqlite::Connection& connection, std::string_view query,
                   std::source_location where) {
  return sqlite_step(
      [&] {
        common::sqlite::require_ordinary_table(connection, common::spool_schema::table);
        common::sqlite::require_stored_columns(connection, common::spool_schema::table,
                                               {common::spool_schema::delivered});
        common::sqlite::Statement statement = connection.prepare(query);
        if (!statement.step())
          harness::fail("\"" + std::string(query) + "\" returned no row", where);
        return statement.column_int64(0);
      },
      where, Writes::no);
}

}  // namespace

std::int64_t SpoolStore::count_delivered(std::source_location where) {
  if (!connection_) harness::fail("the spool store is closed", where);
  return count(*connection_, "SELECT COUNT(*) FROM messages NOT INDEXED WHERE delivered = 1",
               where);
}

std::int64_t SpoolStore::count_pending(std::source_location where) {
  if (!connection_) harness::fail("the spool store is closed", where);
  return count(*connection_, "SELECT COUNT(*) FROM messages NOT INDEXED WHERE delivered = 0",
               where);
}

void SpoolStore::close(std::source_location where) {
  if (!connection_) return;
  sqlite_step([&] { connection_->close(); }, where, read_only_ ? Writes::no : Writes::yes);
  connection_.reset();
}

}  // namespace support
