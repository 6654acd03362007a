// SQLite opens a database and its side files blocking and follows links: whatever a product left
// in their places must be absent or a regular file before SQLite is let near them.
#pragma once

#include <optional>
#include <string>

#include "common/file_type.hpp"

namespace support {

// What one connection of the suite's to a product's database may make or read: no value past
// sqlite_value_limit bytes, no statement (the schema's own included) past sqlite_statement_limit.
// The suite's values are a few dozen bytes; these bound what a product's value or schema can cost.
inline constexpr int sqlite_value_limit = 1 << 20;
inline constexpr int sqlite_statement_limit = 100 * 1024;

// A database file or side file that SQLite must not open.
struct IrregularSqliteFile {
  std::string name;  // the database's name with the side file's suffix, if any
  int error = 0;     // not 0: it could not be inspected, for this errno
  common::FileType type = common::FileType::other;  // when error is 0: what it is instead
};

// The first of `database` in `directory` and its side files (-journal, -wal, -shm) that is
// neither absent nor a regular file, links not followed; a missing database counts too when
// `database_must_exist`.
std::optional<IrregularSqliteFile> first_irregular_sqlite_file(int directory,
                                                               const std::string& database,
                                                               bool database_must_exist);

// Whether `name` in `directory` is there at all, a link counting as itself (not followed).
bool entry_exists_at(int directory, const std::string& name);

}  // namespace support
