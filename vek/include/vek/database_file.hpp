// Opening vek's SQLite databases (the agents' spools, the session index): SQLite is handed only
// regular files, never follows a link, never blocks opening a FIFO, and is set up for one short
// process.
#pragma once

#include <filesystem>

#include <common/sqlite.hpp>

namespace vek {

// SQLite waits this long for another process's lock.
constexpr int kBusyTimeoutMs = 5000;

// Whether the database file is there: false when there is none. Throws when it, or one of its
// side files (-journal, -wal, -shm), is something other than a regular file.
bool usable_database_file(const std::filesystem::path& path);

// Opens `path` with the given sqlite3_open_v2 flags and SQLite's busy timeout.
common::sqlite::Connection open_database(const std::filesystem::path& path, int flags);

}  // namespace vek
