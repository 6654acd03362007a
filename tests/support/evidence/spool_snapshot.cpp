#include "support/evidence/spool_snapshot.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/file_type.hpp"
#include "common/spool_schema.hpp"
#include "common/sqlite.hpp"
#include "common/system_error.hpp"
#include "common/unique_fd.hpp"
#include "common/visible_text.hpp"
#include "support/reading/spool_file.hpp"

namespace support {

namespace {

constexpr int read_only_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr std::chrono::milliseconds busy_timeout{1000};

// quote() gives each value as an SQL literal, so a text '1' and an integer 1 read differently.
// A text or blob is cut before it is quoted, so a value of any size costs a bounded result; the
// column after each says whether it was cut.
std::string shown_value(std::string_view column) {
  const std::string c(column);
  return "CASE WHEN typeof(" + c + ") IN ('text', 'blob') THEN quote(substr(" + c +
         ", 1, ?1)) ELSE quote(" + c + ") END, typeof(" + c + ") IN ('text', 'blob') AND length(" +
         c + ") > ?1";
}

namespace schema = common::spool_schema;

// The columns of `messages` a row shows, the body last as it may be long.
constexpr std::string_view shown_columns[] = {schema::id,         schema::from_id,
                                              schema::created_at, schema::ttl_seconds,
                                              schema::delivered,  schema::body};

std::string rows_sql() {
  std::string sql = "SELECT ";
  for (const std::string_view column : shown_columns) {
    if (sql.size() > 7) sql += ", ";
    sql += shown_value(column);
  }
  return sql + " FROM messages NOT INDEXED ORDER BY id LIMIT ?2";
}
// Rows, not an index, as the counts of the scenarios read them.
constexpr std::string_view count_sql = "SELECT count(*) FROM messages NOT INDEXED";

// Why the database or a side file was not opened.
std::string irregular(const IrregularSqliteFile& found) {
  const std::string shown = common::visible_text(found.name, common::LineBreaks::escaped);
  if (found.error != 0) return "cannot inspect " + shown + ": " + common::error_text(found.error);
  return shown + " is a " + std::string(common::short_file_type_name(found.type)) + ", not opened";
}

// Whether the database header says WAL mode (file format versions 2 at offsets 18 and 19).
// Throws std::system_error when the header cannot be read; a short file is not in WAL mode.
bool in_wal_mode(int directory, const std::string& name) {
  const common::UniqueFd fd(
      ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::system_category(), "cannot open");
  unsigned char header[20] = {};
  ssize_t got = 0;
  do {
    got = ::pread(fd.get(), header, sizeof header, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw std::system_error(errno, std::system_category(), "cannot read");
  return got == sizeof header && header[18] == 2 && header[19] == 2;
}

bool stopped_by_its_time_limit(const common::sqlite::Error& error) {
  return (error.code() & 0xFF) == SQLITE_INTERRUPT;
}

// A name as SQL takes it whatever it holds: in double quotes, each one inside doubled.
std::string quoted_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name)
    quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Names come from the product's schema: made visible and cut as a value is.
std::string shown_name(std::string_view name) {
  if (name.size() <= value_shown_characters) {
    return common::visible_text(name, common::LineBreaks::escaped);
  }
  return common::visible_text(name.substr(0, value_shown_characters), common::LineBreaks::escaped) +
         "...";
}

// The stored columns of `table` in their order, at most spool_columns_shown; the rest counted.
// Reading the pragma parses the schema only; a generated value is never computed.
void read_columns(common::sqlite::Connection& connection, SpoolTable& table) {
  common::sqlite::Statement columns =
      connection.prepare("SELECT name, hidden IN (2, 3) FROM pragma_table_xinfo(?1)");
  columns.bind_text(1, table.name);
  while (columns.step()) {
    const bool generated = columns.column_int64(1) != 0;
    if (generated || table.columns.size() == spool_columns_shown) {
      ++table.columns_not_shown;
    } else {
      table.columns.push_back(columns.column_text(0));
    }
  }
}

void read_table(common::sqlite::Connection& connection, SpoolTable& table,
                std::size_t& shown_bytes) {
  read_columns(connection, table);
  const std::string from = " FROM " + quoted_identifier(table.name) + " NOT INDEXED";
  common::sqlite::Statement count = connection.prepare("SELECT count(*)" + from);
  if (count.step()) table.row_count = count.column_int64(0);
  if (table.columns.empty()) return;
  std::string sql = "SELECT ";
  for (const std::string& column : table.columns) {
    if (&column != &table.columns.front()) sql += ", ";
    sql += shown_value(quoted_identifier(column));
  }
  std::size_t names_shown = 0;
  for (const std::string& column : table.columns)
    names_shown += shown_name(column).size();
  common::sqlite::Statement rows = connection.prepare(sql + from + " LIMIT ?2");
  rows.bind_int64(1, static_cast<std::int64_t>(value_shown_characters));
  rows.bind_int64(2, static_cast<std::int64_t>(spool_rows_shown));
  while (shown_bytes < spool_shown_bytes && rows.step()) {
    std::vector<std::string>& row = table.rows.emplace_back();
    shown_bytes += names_shown;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      const int column = static_cast<int>(2 * i);
      std::string text =
          common::visible_text(rows.column_text(column), common::LineBreaks::escaped);
      if (!rows.column_is_null(column + 1) && rows.column_int64(column + 1) != 0) text += "...";
      shown_bytes += text.size();
      row.push_back(std::move(text));
    }
  }
}

// Every table beside `messages` (SQLite's own among them, sqlite_sequence say), by name. A
// virtual table is named and not read: reading it would run its module's code on the product's
// terms. What fails is said for that table alone, and the time limit ends the reading.
void read_other_tables(common::sqlite::Connection& connection, SpoolSnapshot& snapshot,
                       std::size_t& shown_bytes) {
  constexpr std::string_view others =
      " FROM sqlite_master WHERE type = 'table' AND name <> 'messages' COLLATE NOCASE";
  common::sqlite::Statement count = connection.prepare("SELECT count(*)" + std::string(others));
  if (count.step()) snapshot.table_count = static_cast<std::size_t>(count.column_int64(0));
  common::sqlite::Statement names = connection.prepare(
      "SELECT name, sql LIKE 'CREATE VIRTUAL%'" + std::string(others) + " ORDER BY name LIMIT ?1");
  names.bind_int64(1, static_cast<std::int64_t>(spool_tables_shown));
  while (names.step()) {
    SpoolTable& table = snapshot.tables.emplace_back();
    table.name = names.column_text(0);
    if (!names.column_is_null(1) && names.column_int64(1) != 0) {
      table.problem = "a virtual table, not read";
      continue;
    }
    try {
      read_table(connection, table, shown_bytes);
    } catch (const common::sqlite::Error& error) {
      table.columns.clear();
      table.rows.clear();
      table.problem = std::string("cannot read: ") + error.what();
      if (stopped_by_its_time_limit(error)) return;
    }
  }
}

void read_rows(common::sqlite::Connection& connection, SpoolSnapshot& snapshot) {
  common::sqlite::require_ordinary_table(connection, schema::table);
  common::sqlite::require_stored_columns(connection, schema::table,
                                         {schema::id, schema::from_id, schema::created_at,
                                          schema::ttl_seconds, schema::delivered, schema::body});
  common::sqlite::Statement count = connection.prepare(count_sql);
  if (count.step()) snapshot.row_count = count.column_int64(0);
  common::sqlite::Statement rows = connection.prepare(rows_sql());
  rows.bind_int64(1, static_cast<std::int64_t>(value_shown_characters));
  rows.bind_int64(2, static_cast<std::int64_t>(spool_rows_shown));
  std::size_t shown_bytes = 0;
  const auto value = [&](int column) {
    std::string text =
        common::visible_text(rows.column_text(2 * column), common::LineBreaks::escaped);
    if (!rows.column_is_null(2 * column + 1) && rows.column_int64(2 * column + 1) != 0)
      text += "...";
    shown_bytes += text.size();
    return text;
  };
  while (shown_bytes < spool_shown_bytes && rows.step()) {
    snapshot.rows.push_back(SpoolRow{value(0), value(1), value(2), value(3), value(4), value(5)});
  }
  read_other_tables(connection, snapshot, shown_bytes);
}

void read_from(const SpoolFile& spool, std::string_view parameters, SpoolSnapshot& snapshot) {
  common::sqlite::Connection connection = spool.open(
      SpoolOpening{read_only_flags, parameters, busy_timeout, spool_snapshot_time_limit, true});
  read_rows(connection, snapshot);
}

}  // namespace

SpoolSnapshot read_spool_snapshot(const std::filesystem::path& home,
                                  const std::filesystem::path& path) noexcept {
  SpoolSnapshot snapshot;
  try {
    std::optional<SpoolFile> reached;
    try {
      reached.emplace(SpoolFile::reach(home, path));
    } catch (const std::runtime_error& error) {
      snapshot.problem = error.what();
      return snapshot;
    }
    const SpoolFile& spool = *reached;
    const int directory = spool.directory();
    const std::string& name = spool.name();
    // Before its header is read; the open checks again.
    if (const std::optional<IrregularSqliteFile> found = spool.first_irregular(true)) {
      snapshot.problem = irregular(*found);
      return snapshot;
    }

    // A read-only connection to a WAL database creates the -wal and -shm beside it when they
    // are missing, which would change the home being shown; without them there is nothing
    // beyond the main file to read, so it is read as immutable (no lock, no side files).
    if (in_wal_mode(directory, name)) {
      const bool wal = entry_exists_at(directory, name + "-wal");
      if (!wal || !entry_exists_at(directory, name + "-shm")) {
        read_from(spool, "mode=ro&immutable=1", snapshot);
        if (wal) {
          snapshot.note =
              "read as immutable without its -shm: changes still in spool.db-wal "
              "are not shown";
        }
        return snapshot;
      }
    }
    try {
      read_from(spool, "mode=ro", snapshot);
    } catch (const common::sqlite::Error& first) {
      if (stopped_by_its_time_limit(first)) throw;
      // Locked by a process the product left, or a journal a reader may not roll back:
      // immutable reads the main file alone, as it is, taking no lock.
      snapshot = SpoolSnapshot{};
      try {
        read_from(spool, "mode=ro&immutable=1", snapshot);
        snapshot.note = std::string("read as immutable after \"") + first.what() +
                        "\": changes not yet in the main file are not shown";
      } catch (const common::sqlite::Error& second) {
        snapshot = SpoolSnapshot{};
        snapshot.problem = std::string("cannot read: ") + first.what();
        if (std::string_view(second.what()) != first.what()) {
          snapshot.problem += std::string(" (read as immutable: ") + second.what() + ")";
        }
      }
    }
  } catch (const IrregularSpoolFile& error) {
    // Made irregular since it was looked at.
    snapshot = SpoolSnapshot{};
    snapshot.problem = irregular(error.found);
  } catch (const std::system_error& error) {
    snapshot = SpoolSnapshot{};
    snapshot.problem = error.what();
  } catch (const std::exception& error) {
    snapshot = SpoolSnapshot{};
    snapshot.problem = std::string("cannot read: ") + error.what();
  }
  return snapshot;
}

namespace {

void append_rows_left_out(std::string& text, std::string_view row_indent, std::int64_t row_count,
                          std::size_t shown) {
  if (row_count <= static_cast<std::int64_t>(shown)) return;
  const std::int64_t rest = row_count - static_cast<std::int64_t>(shown);
  text.append(row_indent)
      .append("... and " + std::to_string(rest) + (rest == 1 ? " more row\n" : " more rows\n"));
}

void append_table(std::string& text, const SpoolTable& table, std::string_view name,
                  std::string_view indent) {
  text.append(indent).append(common::visible_text(name, common::LineBreaks::escaped)).append(": ");
  if (!table.problem.empty()) {
    text.append("table " + shown_name(table.name) + ": ")
        .append(common::visible_text(table.problem, common::LineBreaks::escaped))
        .append("\n");
    return;
  }
  text.append(std::to_string(table.row_count))
      .append(table.row_count == 1 ? " row in " : " rows in ")
      .append(shown_name(table.name))
      .append("\n");
  const std::string row_indent = std::string(indent) + "    ";
  for (const std::vector<std::string>& row : table.rows) {
    text.append(row_indent);
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text.append(", ");
      text.append(shown_name(table.columns[i])).append(" ").append(row[i]);
    }
    text.append("\n");
  }
  if (table.columns_not_shown > 0) {
    text.append(row_indent)
        .append("(" + std::to_string(table.columns_not_shown) +
                (table.columns_not_shown == 1 ? " column" : " columns") +
                " not shown: generated, or past the first " + std::to_string(spool_columns_shown) +
                ")\n");
  }
  append_rows_left_out(text, row_indent, table.row_count, table.rows.size());
}

}  // namespace

std::string render_spool_snapshot(const SpoolSnapshot& snapshot, std::string_view name,
                                  std::string_view indent) {
  std::string text;
  text.append(indent).append(common::visible_text(name, common::LineBreaks::escaped)).append(": ");
  if (!snapshot.problem.empty()) {
    text.append(common::visible_text(snapshot.problem, common::LineBreaks::escaped)).append("\n");
    return text;
  }
  text.append(std::to_string(snapshot.row_count))
      .append(snapshot.row_count == 1 ? " row in messages\n" : " rows in messages\n");
  const std::string row_indent = std::string(indent) + "    ";
  if (!snapshot.note.empty()) {
    text.append(row_indent)
        .append("(")
        .append(common::visible_text(snapshot.note, common::LineBreaks::escaped))
        .append(")\n");
  }
  for (const SpoolRow& row : snapshot.rows) {
    text.append(row_indent)
        .append("id " + row.id + ", from_id " + row.from_id + ", created_at " + row.created_at +
                ", ttl_seconds " + row.ttl_seconds + ", delivered " + row.delivered + ", body " +
                row.body_start + "\n");
  }
  append_rows_left_out(text, row_indent, snapshot.row_count, snapshot.rows.size());
  for (const SpoolTable& table : snapshot.tables)
    append_table(text, table, name, indent);
  if (snapshot.table_count > snapshot.tables.size()) {
    const std::size_t rest = snapshot.table_count - snapshot.tables.size();
    text.append(indent)
        .append(common::visible_text(name, common::LineBreaks::escaped))
        .append(": ... and " + std::to_string(rest) +
                (rest == 1 ? " more table\n" : " more tables\n"));
  }
  return text;
}

}  // namespace support
