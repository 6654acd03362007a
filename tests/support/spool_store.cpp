// The spool store: the perch's SQLite database of messages waiting for delivery.
#include "support/spool_store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/file_type.hpp"
#include "common/spool_schema.hpp"
#include "common/system_error.hpp"
#include "support/fixture_error.hpp"
#include "support/interruption/interruption.hpp"
#include "support/reading/spool_file.hpp"

namespace support {

namespace {

constexpr int open_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int read_only_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr std::chrono::milliseconds busy_timeout{5000};

constexpr std::string_view create_table_sql = common::spool_schema::create_messages;
// SQLite keeps the text of a CREATE TABLE, inner spacing included, in the database's schema, so
// even new indentation would change the file. An edit that alters the length stops the build here.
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
    support::fail(error.what(), where);
  }
}

}  // namespace

std::filesystem::path spool_path(const std::filesystem::path& perch) {
  return perch / "spool.db";
}

namespace {

common::sqlite::Connection open_spool(const std::filesystem::path& home,
                                      const std::filesystem::path& path, int flags,
                                      std::source_location where) {
  std::optional<SpoolFile> spool;
  try {
    spool.emplace(SpoolFile::reach(home, path));
  } catch (const std::exception& error) {
    support::fail(error.what(), where);
  }
  const std::filesystem::path full = path.is_absolute() ? path : home / path;
  try {
    return sqlite_step(
        [&] {
          return spool->open(SpoolOpening{flags, {}, busy_timeout, spool_time_limit, false});
        },
        where, (flags & SQLITE_OPEN_READONLY) != 0 ? Writes::no : Writes::yes);
  } catch (const IrregularSpoolFile& irregular) {
    // Named after `path`, as the caller gave it.
    const IrregularSqliteFile& found = irregular.found;
    const std::string file = full.string() + found.name.substr(spool->name().size());
    if (found.error != 0) support::fail(file + ": " + common::error_text(found.error), where);
    support::fail(
        file + ": is a " + std::string(common::file_type_name(found.type)) + ", not a regular file",
        where);
  } catch (const std::runtime_error& error) {
    support::fail(error.what(), where);
  }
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
  if (!connection_) support::fail("the spool store is closed", where);
  sqlite_step([&] { connection_->execute(create_table_sql); }, where);
}

void SpoolStore::seed_pending_message(std::source_location where) {
  if (!connection_) support::fail("the spool store is closed", where);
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
          support::fail("\"" + std::string(query) + "\" returned no row", where);
        return statement.column_int64(0);
      },
      where, Writes::no);
}

}  // namespace

std::int64_t SpoolStore::count_delivered(std::source_location where) {
  if (!connection_) support::fail("the spool store is closed", where);
  return count(*connection_, "SELECT COUNT(*) FROM messages NOT INDEXED WHERE delivered = 1",
               where);
}

std::int64_t SpoolStore::count_pending(std::source_location where) {
  if (!connection_) support::fail("the spool store is closed", where);
  return count(*connection_, "SELECT COUNT(*) FROM messages NOT INDEXED WHERE delivered = 0",
               where);
}

void SpoolStore::close(std::source_location where) {
  if (!connection_) return;
  // Closing a writable connection can itself write, for instance when it checkpoints a WAL
  // database, so it counts as a writing step. If it fails, the reset below is not reached and the
  // store still holds its connection.
  sqlite_step([&] { connection_->close(); }, where, read_only_ ? Writes::no : Writes::yes);
  connection_.reset();
}

}  // namespace support
