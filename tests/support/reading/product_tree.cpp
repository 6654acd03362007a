/*
 * Opens a path in a sandbox home in three steps: a lexical check that it lies inside, a descriptor
 * on the home itself, then a lookup confined beneath that descriptor. A failed step is reported
 * through support::fail with the caller's context.
 */
#include "support/reading/product_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/file_io.hpp"
#include "common/system_error.hpp"
#include "support/fixture_error.hpp"
#include "support/reading/beneath.hpp"
#include "support/reading/held_home.hpp"

namespace support {

common::UniqueFd open_beneath(const std::filesystem::path& home, const std::filesystem::path& path,
                              int flags, std::string_view context, std::source_location where) {
  const std::filesystem::path relative = path.is_absolute() ? path.lexically_relative(home) : path;
  const std::string full = std::string(context) + (home / relative).string();
  // With home /tmp/h, /tmp/h/a/b became a/b and passes; /tmp/x became ../x and is refused. Only
  // the first component is looked at, so a relative a/../../x is left to the lookup beneath the
  // home.
  if (relative.empty() || *relative.begin() == "..")
    support::fail(full + ": not inside the sandbox home " + home.string(), where);
  common::UniqueFd root(open_home(home, O_PATH | O_DIRECTORY));
  if (!root.is_open()) {
    const int error = errno;
    support::fail(std::string(context) + home.string() + ": " + common::error_text(error), where);
  }
  // openat2 takes nothing but O_CLOEXEC (and O_DIRECTORY, O_NOFOLLOW) beside O_PATH.
  const auto how_flags =
      static_cast<std::uint64_t>(flags | O_CLOEXEC | ((flags & O_PATH) != 0 ? 0 : O_NONBLOCK));
  const int fd = open_resolving_beneath(root.get(), home, relative, how_flags);
  if (fd >= 0) return common::UniqueFd(fd);
  const int error = errno;
  // O_PATH skips this branch, so the call below nests at most once.
  if (error == ENXIO && (flags & O_PATH) == 0) {
    // A socket cannot be opened at all; name its type rather than "No such device".
    const common::UniqueFd handle = open_beneath(home, relative, O_PATH, context, where);
    struct stat info {};
    if (::fstat(handle.get(), &info) == 0 && !S_ISREG(info.st_mode)) {
      support::fail(full + ": is a " +
                        std::string(common::file_type_name(common::file_type_of(info.st_mode))) +
                        ", not a regular file",
                    where);
    }
  }
  // Also reached after ENXIO when the entry's type cannot be read or is regular by now.
  support::fail(full + ": " + beneath_error_text(error), where);
}

}  // namespace support
