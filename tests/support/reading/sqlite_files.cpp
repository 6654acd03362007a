/*
 * Inspects directory entries by name against an open directory descriptor, using fstatat without
 * following links, so a link is judged as itself and no entry is opened.
 */
#include "support/reading/sqlite_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

namespace support {

std::optional<IrregularSqliteFile> first_irregular_sqlite_file(int directory,
                                                               const std::string& database,
                                                               bool database_must_exist) {
  for (const std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
    std::string name = database + std::string(suffix);
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      // Only absence is passed over: a missing "spool.db-wal" is skipped, but a missing "spool.db"
      // is returned with ENOENT when database_must_exist is set.
      if (error == ENOENT && !(suffix.empty() && database_must_exist)) continue;
      return IrregularSqliteFile{std::move(name), error};
    }
    if (!S_ISREG(status.st_mode))
      return IrregularSqliteFile{std::move(name), 0, common::file_type_of(status.st_mode)};
  }
  return std::nullopt;
}

bool entry_exists_at(int directory, const std::string& name) {
  struct stat status {};
  // Any fstatat failure gives false, not ENOENT alone.
  return ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace support
