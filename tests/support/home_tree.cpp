/*
 * Walks a directory tree depth first with an explicit stack of frames, one for each directory
 * between the root and the current position. Each entry goes to the visitor's visit with its
 * parent's descriptor and its name; a directory that is entered is followed by leave once its
 * entries are done. Only a bounded number of descriptors below the root stay open, so a deep tree
 * may have a frame's directory closed and reopened later. Device and inode recorded at the first
 * look tell whether a reopened name still leads to the same directory.
 */
#include "home_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <new>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "system_error_text.hpp"

namespace hook_chain::home_tree {

namespace {

// Non-blocking, so a FIFO swapped in for a directory can never stall the walk.
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

EntryType type_of(std::uint32_t mode) noexcept {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return EntryType::directory;
    case S_IFREG:
      return EntryType::regular;
    case S_IFLNK:
      return EntryType::symlink;
    case S_IFIFO:
      return EntryType::fifo;
    case S_IFSOCK:
      return EntryType::socket;
    case S_IFCHR:
      return EntryType::character_device;
    case S_IFBLK:
      return EntryType::block_device;
    default:
      return EntryType::other;
  }
}

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t mount = 0;
  bool has_mount = false;
};

// `fd` may be closed while the frame is on the stack, so go through open_frame to use it. `next`
// is the index in `names` of the first entry not yet handled.
struct Frame {
  std::string name;  // in the parent frame; empty for the root
  Identity identity;
  posix::UniqueFd fd;
  std::vector<std::string> names;
  std::size_t next = 0;
  Entry entry;  // as visited; the root's is empty
};

// Every name in the directory, read in full before anything changes it.
bool list_names(int directory_fd, std::vector<std::string>& names, int& error) {
  // closedir closes the descriptor given to fdopendir, so a copy is handed over and the frame
  // keeps its own. The two share one read position, hence the rewind before reading.
  const int copy = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    error = errno;
    return false;
  }
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    error = errno;
    ::close(copy);
    return false;
  }
  ::rewinddir(listing);
  bool ok = true;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* item = ::readdir(listing)) {
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Names read before the error stay in `names`: run still walks them for the root, while step
  // discards them for a child.
  if (errno != 0) {
    error = errno;
    ok = false;
  }
  ::closedir(listing);
  return ok;
}

class Walk {
 public:
  Walk(Visitor& visitor) : visitor_(visitor) {}

  bool run(const std::filesystem::path& root) {
    Frame top;
    top.fd = posix::UniqueFd(::open(root.c_str(), directory_flags));
    if (!top.fd.is_open()) {
      const int error = errno;
      visitor_.problem("", system_error_text(error));
      return false;
    }
    struct statx info {};
    if (::statx(top.fd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_MNT_ID, &info) !=
        0) {
      const int error = errno;
      visitor_.problem("", system_error_text(error));
      return false;
    }
    top.identity = identity_of(info);
    root_ = top.identity;
    int error = 0;
    if (!list_names(top.fd.get(), top.names, error)) visitor_.problem("", system_error_text(error));
    frames_.push_back(std::move(top));

    while (true) {
      Frame& current = frames_.back();
      if (current.next == current.names.size()) {
        // The root is never popped and gets no leave call. True means the walk reached its end,
        // even if problems were reported on the way.
        if (frames_.size() == 1) return true;
        Frame done = std::move(frames_.back());
        frames_.pop_back();
        const int parent = open_frame(frames_.size() - 1);
        if (parent >= 0) visitor_.leave(done.entry, parent, done.name.c_str());
        continue;
      }
      const std::size_t index = frames_.size() - 1;
      // A copy, taken with the index before step runs: step may push a frame and move the stack's
      // storage, which leaves `current` dangling.
      const std::string name = current.names[current.next++];
      const int parent = open_frame(index);
      if (parent < 0) {
        frames_[index].next = frames_[index].names.size();  // unreachable now; reported
        continue;
      }
      step(parent, name);
    }
  }

 private:
  static Identity identity_of(const struct statx& info) {
    Identity identity;
    // Combined into a dev_t so that same_directory can compare it with the st_dev that fstat
    // gives.
    identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    identity.inode = info.stx_ino;
    // A kernel that does not report mount ids leaves this false, and the mount comparison in step
    // is then skipped.
    identity.has_mount = (info.stx_mask & STATX_MNT_ID) != 0;
    identity.mount = info.stx_mnt_id;
    return identity;
  }

  // Starts at 1 because the root has no name: with frames root, a and b, the name c gives "a/b/c".
  std::string relative(const std::string& name) const {
    std::string path;
    for (std::size_t i = 1; i < frames_.size(); ++i) {
      path += frames_[i].name;
      path += '/';
    }
    return path + name;
  }

  void step(int parent, const std::string& name) {
    struct statx info {};
    if (::statx(parent, name.c_str(), AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MNT_ID, &info) != 0) {
      const int error = errno;
      // An entry that vanished after its directory was listed is skipped without a report.
      if (error != ENOENT) visitor_.problem(relative(name), system_error_text(error));
      return;
    }
    const Identity identity = identity_of(info);
    Entry entry;
    entry.relative_path = relative(name);
    entry.type = type_of(info.stx_mode);
    entry.size = info.stx_size;
    entry.mode = info.stx_mode & 07777;
    // The device alone misses a bind mount of the same file system; the mount id or the mount-root
    // attribute shows that one.
    entry.mount_point = identity.device != root_.device ||
                        (identity.has_mount && root_.has_mount && identity.mount != root_.mount) ||
                        (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    if (entry.type == EntryType::symlink) {
      char target[PATH_MAX];
      // readlinkat adds no terminating zero, so the length comes from its result. On failure the
      // target stays empty and the entry is still visited.
      const ssize_t got = ::readlinkat(parent, name.c_str(), target, sizeof target);
      if (got >= 0) entry.link_target.assign(target, static_cast<std::size_t>(got));
    }
    const bool enter = visitor_.visit(entry, parent, name.c_str());
    // Mount points and refused directories are visited but get no leave call.
    if (entry.type != EntryType::directory || entry.mount_point || !enter) return;

    Frame child;
    child.name = name;
    child.identity = identity;
    child.entry = std::move(entry);
    child.fd = posix::UniqueFd(::openat(parent, name.c_str(), directory_flags));
    int error = 0;
    if (!child.fd.is_open()) {
      error = errno;
    } else if (!same_directory(child.fd.get(), identity)) {
      error = ESTALE;  // replaced since it was looked at
    } else if (!list_names(child.fd.get(), child.names, error)) {
      child.names.clear();
    }
    if (error != 0) {
      visitor_.problem(child.entry.relative_path, system_error_text(error));
      // Without a usable descriptor no frame is pushed, so leave is called here. A directory that
      // opened but could not be listed is pushed with no names and gets its leave when popped.
      if (error == ESTALE || !child.fd.is_open()) {
        visitor_.leave(child.entry, parent, name.c_str());
        return;
      }
    }
    frames_.push_back(std::move(child));
    limit_open_frames();
  }

  static bool same_directory(int fd, const Identity& identity) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == identity.device &&
           info.st_ino == identity.inode;
  }

  // Closes the shallowest open frames (never the root's) until the bound holds again.
  void limit_open_frames() {
    std::size_t open = 0;
    for (std::size_t i = 1; i < frames_.size(); ++i)
      if (frames_[i].fd.is_open()) ++open;
    // The walk works at the deep end, so the shallowest frames are needed again last. With a bound
    // of 4 and frames 1 to 5 open, frame 1 is closed.
    for (std::size_t i = 1; i < frames_.size() && open > max_open_directories; ++i) {
      if (frames_[i].fd.is_open()) {
        frames_[i].fd.reset();
        --open;
      }
    }
  }

  // The frame's descriptor, reopened name by name from its nearest open ancestor when it was
  // closed; the last frames on the way stay open, so the next ones up need no reopening.
  int open_frame(std::size_t index) {
    if (frames_[index].fd.is_open()) return frames_[index].fd.get();
    std::size_t from = index;
    while (!frames_[from].fd.is_open())
      --from;  // the root's stays open
    // Keeps about half the bound open: with a bound of 8 and index 10 this is 7, so frames 7 to 10
    // stay open and those above them are only passed through.
    const std::size_t keep_from =
        index >= max_open_directories / 2 ? index - max_open_directories / 2 + 1 : 1;
    posix::UniqueFd walking;
    int at = frames_[from].fd.get();
    for (std::size_t i = from + 1; i <= index; ++i) {
      posix::UniqueFd next(::openat(at, frames_[i].name.c_str(), directory_flags));
      // A name that now leads to another directory is refused, so the visitor is not handed a
      // descriptor from elsewhere.
      if (!next.is_open() || !same_directory(next.get(), frames_[i].identity)) {
        visitor_.problem(frames_[i].entry.relative_path,
                         next.is_open() ? system_error_text(ESTALE) : system_error_text(errno));
        return -1;
      }
      if (i >= keep_from) {
        frames_[i].fd = std::move(next);
        at = frames_[i].fd.get();
        walking.reset();
      } else {
        // The previous step's descriptor is closed only here, after the next one has been opened
        // through it.
        walking = std::move(next);
        at = walking.get();
      }
    }
    limit_open_frames();
    // Both callers pass the top frame, which limit_open_frames would close last.
    return frames_[index].fd.get();
  }

  Visitor& visitor_;
  Identity root_;
  std::vector<Frame> frames_;
};

}  // namespace

std::string_view type_name(EntryType type) noexcept {
  switch (type) {
    case EntryType::directory:
      return "directory";
    case EntryType::regular:
      return "regular file";
    case EntryType::symlink:
      return "symbolic link";
    case EntryType::fifo:
      return "FIFO";
    case EntryType::socket:
      return "socket";
    case EntryType::character_device:
      return "character device";
    case EntryType::block_device:
      return "block device";
    case EntryType::other:
      break;
  }
  return "file of unknown type";
}

bool walk(const std::filesystem::path& root, Visitor& visitor) noexcept {
  // Only running out of memory becomes a problem report; under noexcept anything else a visitor
  // throws ends the program.
  try {
    return Walk(visitor).run(root);
  } catch (const std::bad_alloc&) {
    visitor.problem("", system_error_text(ENOMEM));
    return false;
  }
}

}  // namespace hook_chain::home_tree
