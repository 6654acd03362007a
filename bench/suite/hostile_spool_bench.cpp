// What a hostile spool costs the suite: a spool.db of a few kilobytes whose `delivered` is
// generated from an expression that builds two 200 MB strings a row, read as the drain scenario
// counts it and as a failing test's snapshot shows it, beside a plain spool of the same rows.
// Prints the time of each and the peak resident set of this process.
//
// Usage: hostile_spool_bench [ROWS]   (default 10)
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/sqlite.hpp"
#include "common/system_error.hpp"
#include "support/evidence/spool_snapshot.hpp"
#include "support/fixture_error.hpp"
#include "support/spool_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_rss_mib() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) common::throw_errno([] { return "getrusage"; });
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

constexpr std::string_view columns =
    "id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL,"
    " created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0";

// `delivered`, when `generated`, is written into the schema after the rows (through
// writable_schema), so that laying the spool computes none of it.
void lay_spool(const fs::path& spool, bool generated, long rows) {
  common::sqlite::Connection db(spool, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  db.execute("CREATE TABLE messages (" + std::string(columns) +
             (generated ? ")" : ", delivered INTEGER NOT NULL DEFAULT 1)"));
  db.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) +
      ") INSERT INTO messages (from_id, body, created_at) SELECT 'friend', 'Hello', 0 FROM n");
  if (!generated) return;
  db.execute(
      "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE messages (" +
      std::string(columns) +
      ", delivered AS (length(printf(''%.200000000c'', ''x'') || printf(''%.200000000c'',"
      " ''y'')) > 0))' WHERE name = 'messages'; PRAGMA writable_schema = OFF");
}

// One line: how long the count took, how it ended, and the peak so far.
void count_and_show(const fs::path& home, const fs::path& spool, const char* name) {
  auto start = Clock::now();
  std::string outcome;
  try {
    support::SpoolStore store = support::SpoolStore::open_to_read(home, spool);
    outcome = std::to_string(store.count_delivered()) + " delivered";
  } catch (const support::FixtureError& failure) {
    outcome = "failed: " + failure.message();
  }
  const double counted = seconds_since(start);
  start = Clock::now();
  const support::SpoolSnapshot snapshot = support::read_spool_snapshot(home, spool);
  const double shown = seconds_since(start);
  std::printf("%-18s count %7.3f s (%s)\n", name, counted, outcome.c_str());
  std::printf("%-18s snapshot %4.3f s (%s), peak RSS %.1f MiB\n", "", shown,
              snapshot.problem.empty() ? (std::to_string(snapshot.rows.size()) + " rows").c_str()
                                       : snapshot.problem.c_str(),
              peak_rss_mib());
}

int bench_main(int argc, char** argv) {
  const long rows = argc > 1 ? std::stol(argv[1]) : 10;
  if (rows < 1) throw std::runtime_error("ROWS must be positive");
  std::string pattern = (fs::temp_directory_path() / "hostile-spool-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) common::throw_errno([&] { return pattern; });
  const fs::path home = pattern;
  fs::create_directories(home / "plain");
  fs::create_directories(home / "generated");
  lay_spool(home / "plain" / "spool.db", false, rows);
  lay_spool(home / "generated" / "spool.db", true, rows);
  std::printf("spool of %ld rows; generated: %ju bytes on disk\n", rows,
              static_cast<std::uintmax_t>(fs::file_size(home / "generated" / "spool.db")));
  count_and_show(home, home / "plain" / "spool.db", "plain");
  count_and_show(home, home / "generated" / "spool.db", "generated");
  fs::remove_all(home);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return bench_main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "hostile_spool_bench: %s\n", error.what());
  }
  return 1;
}
