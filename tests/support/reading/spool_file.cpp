#include "support/reading/spool_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstddef>

#include "support/reading/beneath.hpp"

namespace support {

namespace {

// The longest path the default VFS takes, companions' suffixes ("-journal") included.
std::size_t sqlite_path_limit() {
  const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  return vfs != nullptr ? static_cast<std::size_t>(vfs->mxPathname) : 512;
}

// A file: URI for `path`, with the bytes that URIs reserve percent-encoded, so that no byte of a
// name the product chose reads as a parameter.
std::string file_uri(const std::filesystem::path& path, std::string_view parameters) {
  std::string uri = "file:";
  for (const char c : path.native()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '%' || c == '?' || c == '#') {
      constexpr char hex[] = "0123456789ABCDEF";
      uri += '%';
      uri += hex[byte >> 4];
      uri += hex[byte & 0xF];
    } else {
      uri += c;
    }
  }
  if (!parameters.empty()) uri.append("?").append(parameters);
  return uri;
}

}  // namespace

IrregularSpoolFile::IrregularSpoolFile(IrregularSqliteFile file)
    : std::runtime_error(file.name + ": not a regular file, not opened"), found(std::move(file)) {}

SpoolFile SpoolFile::reach(const std::filesystem::path& home, const std::filesystem::path& path) {
  std::filesystem::path named = path.is_absolute() ? path : home / path;
  common::UniqueFd directory = open_parent_resolving_beneath(home, named);
  std::filesystem::path reached = path_of_descriptor(directory.get()) / named.filename();
  const std::size_t length = reached.native().size();
  constexpr std::size_t longest_suffix = std::string_view("-journal").size();
  const std::size_t limit = sqlite_path_limit();
  if (length + longest_suffix > limit) {
    throw std::runtime_error(
        reached.string() + ": path too long for SQLite: " + std::to_string(length) +
        " bytes, SQLite takes at most " + std::to_string(limit - longest_suffix));
  }
  return SpoolFile(std::move(directory), std::move(named), std::move(reached));
}

std::optional<IrregularSqliteFile> SpoolFile::first_irregular(bool database_must_exist) const {
  return first_irregular_sqlite_file(directory_.get(), name_, database_must_exist);
}

common::sqlite::Connection SpoolFile::open(const SpoolOpening& how) const {
  // SQLite opens the file and its companions blocking and follows links: a FIFO or a link there
  // is refused before it sees them.
  if (std::optional<IrregularSqliteFile> found = first_irregular(how.database_must_exist)) {
    throw IrregularSpoolFile(std::move(*found));
  }
  common::sqlite::Connection connection(file_uri(reached_, how.uri_parameters),
                                        how.flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW);
  // SQLite opened by path: the file it opened must be the one beneath the home, or a process the
  // product left swapped a link in meanwhile.
  struct stat beneath {};
  struct stat by_path {};
  if (::fstatat(directory_.get(), name_.c_str(), &beneath, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::stat(reached_.c_str(), &by_path) != 0 || beneath.st_dev != by_path.st_dev ||
      beneath.st_ino != by_path.st_ino) {
    throw std::runtime_error(named_.string() + ": replaced while it was being opened, not read");
  }
  connection.set_busy_timeout(static_cast<int>(how.busy_timeout.count()));
  connection.limit_time(how.time_limit);
  connection.limit_lengths(sqlite_value_limit, sqlite_statement_limit);
  return connection;
}

}  // namespace support
