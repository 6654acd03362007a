/*
 * Opens directories and reads whole files, turning away anything that is not of the expected kind.
 * An entry that does not exist comes back as nothing, while other failures throw with the path in
 * the message. In the functions that take `dir_fd`, `name` is looked up relative to that
 * descriptor and a symbolic link in its last component is not followed; `shown` serves only the
 * error text.
 */
#include "vek/untrusted_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>

#include "common/file_type.hpp"

namespace vek {

namespace {

std::runtime_error not_a_regular_file(const std::filesystem::path& shown, mode_t mode) {
  return std::runtime_error(shown.string() + " is a " +
                            std::string(common::file_type_name(common::file_type_of(mode))) +
                            ", not a regular file");
}

}  // namespace

std::optional<UniqueFd> open_directory_at(int dir_fd, const std::filesystem::path& name,
                                          const std::filesystem::path& shown) {
  UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd) return fd;
  if (errno == ENOENT) return std::nullopt;
  // With O_DIRECTORY and O_NOFOLLOW together, errno alone does not tell a link from a plain file,
  // so the entry itself is looked at to word the message.
  if (errno == ENOTDIR || errno == ELOOP) {
    struct stat info {};
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      throw std::runtime_error(shown.string() + " is " +
                               (S_ISLNK(info.st_mode) ? "a symbolic link" : "not a directory") +
                               "; it is not used");
    }
  }
  common::throw_errno([&] { return "cannot open " + shown.string(); });
}

std::optional<UniqueFd> open_data_directory(const std::filesystem::path& path) {
  // Without O_NOFOLLOW, unlike open_directory_at: the path given here may itself be a link to a
  // directory.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (fd) return fd;
  if (errno == ENOENT) return std::nullopt;
  common::throw_errno([&] { return "cannot open " + path.string(); });
}

std::optional<UntrustedFile> read_untrusted_file(int dir_fd, const std::string& name,
                                                 std::size_t limit,
                                                 const std::filesystem::path& shown) {
  // O_NONBLOCK makes opening a FIFO return at once; fstat then turns it away.
  UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    // O_NOFOLLOW refused a link, so there is no descriptor to fstat and the link's mode is passed
    // by hand.
    if (errno == ELOOP) throw not_a_regular_file(shown, S_IFLNK);
    common::throw_errno([&] { return "cannot open " + shown.string(); });
  }
  UntrustedFile file;
  if (::fstat(fd.get(), &file.info) != 0)
    common::throw_errno([&] { return "cannot read " + shown.string(); });
  if (!S_ISREG(file.info.st_mode)) throw not_a_regular_file(shown, file.info.st_mode);
  const auto too_large = [&] {
    return std::runtime_error(shown.string() + " is larger than " + std::to_string(limit) +
                              " bytes; it is not read");
  };
  // The limit is inclusive: with a limit of 10, a file of 10 bytes is read and one of 11 throws.
  if (static_cast<std::uintmax_t>(file.info.st_size) > limit) throw too_large();
  // The size can still grow after fstat; the read itself stops at the bound.
  ReadResult read = read_up_to(fd.get(), limit, "cannot read " + shown.string());
  if (!read.complete) throw too_large();
  file.bytes = std::move(read.bytes);
  return file;
}

bool is_regular_file_at(int dir_fd, const std::string& name) {
  struct stat info {};
  // A link to a regular file gives false, as does an entry that cannot be examined.
  return ::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

}  // namespace vek
