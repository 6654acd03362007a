#include "vek/database_file.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vek/posix_io.hpp"

namespace vek {

namespace {

// Whether `path` is a regular file; false when there is none. A link, a FIFO or anything else
// in its place is an error.
bool regular_file_or_none(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    common::throw_errno([&] { return "cannot open " + path.string(); });
  }
  if (!S_ISREG(info.st_mode)) throw std::runtime_error(path.string() + " is not a regular file");
  return true;
}

// The one open SQLite's unix VFS makes for every file it uses. The checks above name what is
// wrong; this closes the gap between them and SQLite's own opens: a FIFO put in place after
// them cannot block the open, and a link is never followed.
// The directories in which this process created a file for SQLite: only there must a sync reach
// the directory as well, for the new entry to survive a power cut.
std::vector<std::string>& directories_with_new_entries() {
  static std::vector<std::string> directories;
  return directories;
}

std::string directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

// Opens as asked, and notes whether the call created the file.
int open_noting_creation(const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) == 0 || (flags & O_EXCL) != 0) return ::open(path, flags, mode);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int created = ::open(path, flags | O_EXCL, mode);
    if (created >= 0) {
      directories_with_new_entries().push_back(directory_of(path));
      return created;
    }
    if (errno != EEXIST) return created;
    const int existing = ::open(path, flags & ~O_CREAT, mode);
    if (existing >= 0 || errno != ENOENT) return existing;
  }
  return ::open(path, flags, mode);
}

// SQLite syncs the directory of its log on the log's first sync in every process that opens
// it, whether or not the file was new: a sync that the commit of an existing store never needs.
int open_directory_to_sync(const char* path, int* fd) {
  const std::string directory = directory_of(path);
  const auto& created = directories_with_new_entries();
  if (std::find(created.begin(), created.end(), directory) == created.end())
    return SQLITE_CANTOPEN;  // SQLite takes this as "no directory to sync"
  *fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  return *fd >= 0 ? SQLITE_OK : SQLITE_CANTOPEN;
}

int open_never_blocking(const char* path, int flags, int mode) {
  const int fd = open_noting_creation(path, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                                      static_cast<mode_t>(mode));
  if (fd < 0) return fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  // Its randomness comes from /dev/urandom; a directory is opened to sync it.
  const bool wanted = S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) ||
                      (S_ISCHR(info.st_mode) && std::string_view(path) == "/dev/urandom");
  int error = ENXIO;
  if (wanted) {
    if ((flags & O_NONBLOCK) != 0) return fd;
    const int status = ::fcntl(fd, F_GETFL);
    if (status != -1 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0) return fd;
    error = errno;
  }
  ::close(fd);
  errno = error;
  return -1;
}

// vek is one thread that opens one store for well under a second. SQLite's defaults are made
// for long-lived processes: they lay out a page cache and a lookaside arena ahead of use (page
// faults for memory a hook never needs), and lock a mutex around every allocation to keep
// statistics. Must run before SQLite initialises itself.
void configure_for_one_short_process() {
  common::sqlite::check(nullptr, sqlite3_config(SQLITE_CONFIG_SINGLETHREAD));
  common::sqlite::check(nullptr, sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0));
  common::sqlite::check(nullptr, sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0));
  common::sqlite::check(nullptr, sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0));
}

void install_never_blocking_open() {
  static const bool installed = [] {
    configure_for_one_short_process();
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr)
      throw std::runtime_error("SQLite's default VFS cannot take a replacement open");
    common::sqlite::check(
        nullptr, vfs->xSetSystemCall(vfs, "open",
                                     reinterpret_cast<sqlite3_syscall_ptr>(&open_never_blocking)));
    common::sqlite::check(
        nullptr,
        vfs->xSetSystemCall(vfs, "openDirectory",
                            reinterpret_cast<sqlite3_syscall_ptr>(&open_directory_to_sync)));
    return true;
  }();
  (void)installed;
}

}  // namespace

bool usable_database_file(const std::filesystem::path& path) {
  for (const char* side : {"-journal", "-wal", "-shm"})
    regular_file_or_none(path.string() + side);
  return regular_file_or_none(path);
}

common::sqlite::Connection open_database(const std::filesystem::path& path, int flags) {
  install_never_blocking_open();
  common::sqlite::Connection db(path, flags);
  db.set_busy_timeout(kBusyTimeoutMs);
  return db;
}

}  // namespace vek
