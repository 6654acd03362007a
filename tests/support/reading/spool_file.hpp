// The one way the suite opens a spool.db beneath a home, to lay it out or to read what a product
// left: its directory reached without following a link out of the home, the path SQLite is given
// free of links, the file and its companions checked before SQLite opens them (blocking), and
// every statement of the connection bounded in time and size.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "common/unique_fd.hpp"
#include "support/reading/sqlite_files.hpp"

namespace support {

// How a connection is made: SQLite's open flags (SQLITE_OPEN_URI and SQLITE_OPEN_NOFOLLOW are
// added), the URI's parameters ("mode=ro&immutable=1", or none), its busy timeout and the time
// any one statement may take.
struct SpoolOpening {
  int flags = 0;
  std::string_view uri_parameters;
  std::chrono::milliseconds busy_timeout{0};
  std::chrono::seconds time_limit{0};
  bool database_must_exist = false;  // else a missing spool.db is SQLite's to create or refuse
};

// spool.db or a companion of it that is not a regular file (or could not be inspected): not
// opened. Callers word it their own way from `found`.
class IrregularSpoolFile : public std::runtime_error {
 public:
  explicit IrregularSpoolFile(IrregularSqliteFile file);
  IrregularSqliteFile found;
};

class SpoolFile {
 public:
  // Reaches the directory of `path` (absolute inside `home`, or relative to it) beneath `home`.
  // Throws std::runtime_error naming the directory and why it cannot be reached, or the path and
  // its length when it is past what SQLite takes.
  static SpoolFile reach(const std::filesystem::path& home, const std::filesystem::path& path);

  // The directory reached, held open, and the database's name in it.
  int directory() const { return directory_.get(); }
  const std::string& name() const { return name_; }

  // The first of spool.db and its companions that is neither absent nor a regular file, links
  // not followed (see first_irregular_sqlite_file); open() refuses the same.
  std::optional<IrregularSqliteFile> first_irregular(bool database_must_exist) const;

  // A connection to it. Throws IrregularSpoolFile before SQLite is let near an irregular file,
  // common::sqlite::Error with SQLite's own message, and std::runtime_error when the file SQLite
  // opened is no longer the one beneath the home (a link swapped in meanwhile).
  common::sqlite::Connection open(const SpoolOpening& how) const;

 private:
  SpoolFile(common::UniqueFd directory, std::filesystem::path named, std::filesystem::path reached)
      : directory_(std::move(directory)),
        named_(std::move(named)),
        reached_(std::move(reached)),
        name_(named_.filename().native()) {}
  common::UniqueFd directory_;
  std::filesystem::path named_;    // as the caller named it, for messages
  std::filesystem::path reached_;  // the directory's path as the kernel gives it, and the name
  std::string name_;
};

}  // namespace support
