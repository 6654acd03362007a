#include "tree_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/system_error.hpp"
#include "held_home.hpp"
#include "home_tree.hpp"

namespace hook_chain {

namespace {

// One writev(2) each, so lines of several threads never interleave; nothing is allocated.
void report(std::string_view line) noexcept {
  static constexpr std::string_view prefix = "hook_chain: ";
  iovec pieces[] = {{const_cast<char*>(prefix.data()), prefix.size()},
                    {const_cast<char*>(line.data()), line.size()},
                    {const_cast<char*>("\n"), 1}};
  [[maybe_unused]] const ssize_t ignored = ::writev(STDERR_FILENO, pieces, 3);
}

// 0 when the owner may list and change the directory now; else the error that kept it from that.
int grant_owner_access(int parent_fd, const char* name, std::uint32_t mode) noexcept {
  // A product may leave a directory read-only; the link check keeps this from reaching through.
  if ((mode & S_IRWXU) == S_IRWXU) return 0;
  if (::fchmodat(parent_fd, name, (mode | S_IRWXU) & 07777, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return 0;
}

class Removal final : public home_tree::Visitor {
 public:
  explicit Removal(const std::filesystem::path& root) : root_(root) {}

  bool visit(const home_tree::Entry& entry, int parent_fd, const char* name) override {
    if (entry.mount_point) {
      report(root_.string() + "/" + std::string(entry.relative_path) +
             ": a mount point inside the sandbox home (another file system); left in place, "
             "its contents untouched");
      return false;
    }
    if (entry.type == file_io::FileType::directory) {
      // Its entries are still tried: what stays is reported with the first problem.
      if (const int error = grant_owner_access(parent_fd, name, entry.mode); error != 0)
        problem(entry.relative_path, "making it writable: " + posix::error_text(error));
      return true;
    }
    ::unlinkat(parent_fd, name, 0);
    return false;
  }

  void leave(const home_tree::Entry&, int parent_fd, const char* name) override {
    ::unlinkat(parent_fd, name, AT_REMOVEDIR);
  }

  void problem(std::string_view relative_path, std::string_view description) override {
    if (first_problem_.empty())
      first_problem_ = std::string(relative_path.empty() ? "." : relative_path) + ": " +
                       std::string(description);
  }

  const std::string& first_problem() const { return first_problem_; }

 private:
  const std::filesystem::path& root_;
  std::string first_problem_;
};

}  // namespace

bool remove_tree(const std::filesystem::path& root) noexcept {
  if (root.empty()) return true;
  try {
    // A home whose path no longer leads to the directory the suite made is not removed by that
    // path: what is there now (a link, a copy, a mount over it) is not the suite's to remove.
    const HomeStanding standing = standing_of(root);
    if (standing.held && !standing.in_place) {
      std::string line = root.string() +
                         ": the sandbox home is not where it was made: its path leads to " +
                         standing.instead;
      if (standing.now.empty())
        line += "; the home itself is gone";
      else if (standing.now == root)
        line += ", over the home; neither is removed";
      else
        line += "; the home itself is now at " + standing.now.string() + ", left there";
      report(line);
      return true;
    }
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0 && errno == ENOENT) return true;
    // Never following a link that was swapped in for the root since the lstat: the C library
    // pins what it changes with a descriptor and refuses a link.
    if (S_ISDIR(info.st_mode) && (info.st_mode & S_IRWXU) != S_IRWXU)
      ::fchmodat(AT_FDCWD, root.c_str(), (info.st_mode | S_IRWXU) & 07777, AT_SYMLINK_NOFOLLOW);
    Removal removal(root);
    if (S_ISDIR(info.st_mode)) home_tree::walk(root, removal);
    const int removed = S_ISDIR(info.st_mode) ? ::rmdir(root.c_str()) : ::unlink(root.c_str());
    if (removed == 0 || errno == ENOENT) return true;
    const int error = errno;
    std::string line = root.string() + ": sandbox home not removed: " + posix::error_text(error);
    if (!removal.first_problem().empty())
      line += " (first problem: " + removal.first_problem() + ")";
    report(line);
  } catch (...) {
    report("a sandbox home was not removed: out of memory");
  }
  return false;
}

}  // namespace hook_chain
