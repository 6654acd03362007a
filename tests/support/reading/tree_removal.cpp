#include "support/reading/tree_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "common/system_error.hpp"
#include "common/unique_fd.hpp"
#include "support/reading/held_home.hpp"
#include "support/reading/home_tree.hpp"

namespace support {

namespace {

// One writev(2) each, so lines of several threads never interleave; nothing is allocated.
void report(std::string_view line) noexcept {
  static constexpr std::string_view prefix = "hook_chain: ";
  iovec pieces[] = {{const_cast<char*>(prefix.data()), prefix.size()},
                    {const_cast<char*>(line.data()), line.size()},
                    {const_cast<char*>("\n"), 1}};
  [[maybe_unused]] const ssize_t ignored = ::writev(STDERR_FILENO, pieces, 3);
}

#ifdef SYS_fchmodat2
constexpr long fchmodat2_call = SYS_fchmodat2;
#else
constexpr long fchmodat2_call = 452;  // the same on every architecture; headers older than it
#endif

std::atomic<PermissionChangeSeam> permission_change_seam{nullptr};

// Gives the owner every permission on the directory `pinned` (an O_PATH descriptor): the change
// lands on that very directory, never on what its name leads to now. 0 or the errno value.
int widen_pinned(int pinned, std::uint32_t mode) noexcept {
  if (::syscall(fchmodat2_call, pinned, "", mode, AT_EMPTY_PATH) == 0) return 0;
  const int error = errno;
  // Kernels before fchmodat2: through the descriptor's own entry in /proc, which is no lookup.
  char own_entry[32];
  std::snprintf(own_entry, sizeof own_entry, "/proc/self/fd/%d", pinned);
  if (::chmod(own_entry, mode) == 0) return 0;
  return errno == ENOENT ? error : errno;  // no /proc: the first error says more
}

// 0 when the owner may list and change the directory now; else the error that kept it from that.
// The directory is pinned and checked to be the one looked at (`entry`) before it is changed: a
// link or a mount that a product swapped in since is never changed through.
int grant_owner_access(int parent_fd, const char* name, const home_tree::Entry& entry) noexcept {
  if ((entry.mode & S_IRWXU) == S_IRWXU) return 0;
  if (const PermissionChangeSeam seam = permission_change_seam.load()) seam(parent_fd, name);
  const common::UniqueFd pinned(::openat(parent_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!pinned.is_open()) return errno;
  struct stat now {};
  if (::fstat(pinned.get(), &now) != 0) return errno;
  if (!S_ISDIR(now.st_mode) || now.st_dev != entry.device || now.st_ino != entry.inode)
    return ESTALE;  // replaced since it was looked at
  return widen_pinned(pinned.get(), (now.st_mode | S_IRWXU) & 07777);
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
    if (entry.type == common::FileType::directory) {
      // Its entries are still tried: what stays is reported with the first problem.
      if (const int error = grant_owner_access(parent_fd, name, entry); error != 0)
        problem(entry.relative_path, "making it writable: " + common::error_text(error));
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
  // A reference, so the path must outlive the visitor.
  const std::filesystem::path& root_;
  std::string first_problem_;
};

}  // namespace

void set_permission_change_seam(PermissionChangeSeam seam) noexcept {
  permission_change_seam.store(seam);
}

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
    // The root is pinned and looked at through the pin, so what is changed is what was looked
    // at: a held home wherever it lies, else the entry at the path, never a link's target.
    const common::UniqueFd pinned(open_home(root, O_PATH | O_NOFOLLOW));
    if (!pinned.is_open() && errno == ENOENT) return true;
    if (pinned.is_open() && ::fstat(pinned.get(), &info) == 0 && S_ISDIR(info.st_mode) &&
        (info.st_mode & S_IRWXU) != S_IRWXU) {
      // A failure shows as what stays behind, reported below.
      widen_pinned(pinned.get(), (info.st_mode | S_IRWXU) & 07777);
    }
    Removal removal(root);
    if (S_ISDIR(info.st_mode)) home_tree::walk(root, removal);
    const int removed = S_ISDIR(info.st_mode) ? ::rmdir(root.c_str()) : ::unlink(root.c_str());
    if (removed == 0 || errno == ENOENT) return true;
    const int error = errno;
    std::string line = root.string() + ": sandbox home not removed: " + common::error_text(error);
    if (!removal.first_problem().empty())
      line += " (first problem: " + removal.first_problem() + ")";
    report(line);
  } catch (...) {
    report("a sandbox home was not removed: out of memory");
  }
  return false;
}

}  // namespace support
