#include "support/reading/home_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "common/system_error.hpp"
#include "common/unique_fd.hpp"
#include "support/reading/entry_status.hpp"
#include "support/reading/held_home.hpp"

namespace support::home_tree {

namespace {

// Non-blocking, so a FIFO swapped in for a directory can never stall the walk.
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
};

// One directory on the way down from the root.
struct Frame {
  Identity identity;
  common::UniqueFd fd;             // closed while the frame is among the shallowest
  std::vector<std::string> names;  // its entries, in byte order
  std::size_t next = 0;            // the entry to visit next
  std::size_t prefix = 0;          // length of its path in the walk's path, '/' included
  std::uint32_t mode = 0;
  bool unreachable = false;  // could not be reopened: its remaining entries are skipped
};

// The first `keep` names of the directory in byte order, read in full before anything changes
// it, through the directory's own descriptor (no second one). Past `keep`, names are dropped as
// they come, so a bounded walk holds a bounded listing of a huge directory.
int list_names(int directory_fd, std::vector<std::string>& names, std::size_t keep) {
  const auto drop_past_keep = [&] {
    std::nth_element(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(keep), names.end());
    names.resize(keep);
  };
  if (::lseek(directory_fd, 0, SEEK_SET) < 0) return errno;
  alignas(dirent64) char buffer[32 * 1024];
  for (;;) {
    const ssize_t got = ::getdents64(directory_fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* item = reinterpret_cast<const dirent64*>(buffer + at);
      const std::string_view name = item->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      if (names.size() / 2 >= keep) drop_past_keep();
      at += item->d_reclen;
    }
  }
  if (names.size() > keep) drop_past_keep();
  std::sort(names.begin(), names.end());
  return 0;
}

bool is_out_of_descriptors(int error) noexcept {
  return error == EMFILE || error == ENFILE;
}

class Walk {
 public:
  Walk(Visitor& visitor, std::size_t max_entries) : visitor_(visitor), max_entries_(max_entries) {}

  WalkResult run(const std::filesystem::path& root) {
    Frame top;
    // A held home is walked wherever it lies, never what its path leads to now.
    top.fd = common::UniqueFd(open_home(root, directory_flags));
    if (!top.fd.is_open()) {
      const int error = errno;
      visitor_.problem("", common::error_text(error));
      return result_;
    }
    ++result_.directory_opens;
    if (const int error = entry_status(top.fd.get(), "", root_); error != 0) {
      visitor_.problem("", common::error_text(error));
      return result_;
    }
    result_.root_opened = true;
    top.identity = {root_.device, root_.inode};
    if (const int error = list_names(top.fd.get(), top.names, names_to_keep()); error != 0)
      visitor_.problem("", common::error_text(error));
    frames_.push_back(std::move(top));

    while (true) {
      Frame& current = frames_.back();
      if (current.unreachable || current.next == current.names.size()) {
        if (frames_.size() == 1) return result_;
        ascend();
        continue;
      }
      if (result_.entries == max_entries_) {
        result_.stopped = true;
        return result_;
      }
      ++result_.entries;
      const std::string& name = current.names[current.next++];
      step(name);
    }
  }

 private:
  // No more names of a directory than the walk may still visit, and one more, so that a walk
  // cut short knows it stopped.
  std::size_t names_to_keep() const {
    if (max_entries_ == unbounded) return unbounded;
    return max_entries_ - result_.entries + 1;
  }

  std::string_view path_of(std::size_t index) const {
    return std::string_view(path_).substr(
        0, frames_[index].prefix == 0 ? 0 : frames_[index].prefix - 1);
  }

  // The current frame's entry `name`: visited, and entered when it is a directory.
  void step(const std::string& name) {
    const std::size_t parent_index = frames_.size() - 1;
    const int parent = frames_[parent_index].fd.get();
    path_.resize(frames_[parent_index].prefix);
    path_ += name;
    EntryStatus status;
    if (const int error = entry_status(parent, name.c_str(), status); error != 0) {
      if (error != ENOENT) visitor_.problem(path_, common::error_text(error));
      return;
    }
    Entry entry;
    entry.relative_path = path_;
    entry.type = common::file_type_of(status.mode);
    entry.size = status.size;
    entry.mode = status.mode & 07777;
    entry.device = status.device;
    entry.inode = status.inode;
    entry.mount_point = status.device != root_.device ||
                        (status.has_mount && root_.has_mount && status.mount != root_.mount) ||
                        status.mount_root;
    if (entry.type == FileType::symlink) {
      char target[PATH_MAX];
      const ssize_t got = ::readlinkat(parent, name.c_str(), target, sizeof target);
      if (got >= 0) entry.link_target.assign(target, static_cast<std::size_t>(got));
    }
    const bool enter = visitor_.visit(entry, parent, name.c_str());
    if (entry.type != FileType::directory || entry.mount_point || !enter) return;

    Frame child;
    child.identity = {status.device, status.inode};
    child.mode = entry.mode;
    child.prefix = path_.size() + 1;
    int error = 0;
    child.fd = open_directory(parent, name.c_str(), error);
    if (child.fd.is_open() && !same_directory(child.fd.get(), child.identity)) {
      child.fd.reset();
      error = ESTALE;  // replaced since it was looked at
    }
    if (!child.fd.is_open()) {
      visitor_.problem(path_, common::error_text(error));
      visitor_.leave(entry, parent, name.c_str());
      return;
    }
    if (const int listed = list_names(child.fd.get(), child.names, names_to_keep()); listed != 0) {
      child.names.clear();
      visitor_.problem(path_, common::error_text(listed));
    }
    path_ += '/';
    frames_.push_back(std::move(child));
    limit_open_frames(max_open_);
  }

  // Out of the current frame, whose entries are done, into its parent; the parent's descriptor,
  // if it was closed, is reopened through the child's "..", which is one step whatever the depth.
  void ascend() {
    const std::size_t done_index = frames_.size() - 1;
    const std::size_t parent_index = done_index - 1;
    Frame& parent = frames_[parent_index];
    if (!parent.fd.is_open() && !parent.unreachable) reopen(parent_index);
    if (parent.fd.is_open()) {
      Entry entry;
      entry.relative_path = path_of(done_index);
      entry.type = FileType::directory;
      entry.mode = frames_[done_index].mode;
      const std::string& name = parent.names[parent.next - 1];
      visitor_.leave(entry, parent.fd.get(), name.c_str());
    }
    frames_.pop_back();
    open_from_ = std::min(open_from_, frames_.size());
    path_.resize(frames_.back().prefix);
  }

  void reopen(std::size_t index) {
    Frame& frame = frames_[index];
    const Frame& child = frames_[index + 1];
    int error = 0;
    if (child.fd.is_open()) {
      common::UniqueFd up = open_directory(child.fd.get(), "..", error);
      if (up.is_open() && same_directory(up.get(), frame.identity)) {
        frame.fd = std::move(up);
        open_from_ = index;
        return;
      }
    }
    // The child was moved, or could not be opened: down again from the root, name by name,
    // each step checked against what was seen on the way down.
    common::UniqueFd at;
    for (std::size_t i = 1; i <= index; ++i) {
      const Frame& above = frames_[i - 1];
      const int from = i == 1 ? frames_[0].fd.get() : at.get();
      common::UniqueFd next = open_directory(from, above.names[above.next - 1].c_str(), error);
      if (next.is_open() && !same_directory(next.get(), frames_[i].identity)) {
        next.reset();
        error = ESTALE;
      }
      if (!next.is_open()) {
        visitor_.problem(path_of(i), common::error_text(error));
        frame.unreachable = true;
        return;
      }
      at = std::move(next);
    }
    frame.fd = std::move(at);
    open_from_ = index;
  }

  // A directory below `at`, not followed if it is a link. When the process is out of
  // descriptors, the walk gives up the shallowest of its own and tries again.
  common::UniqueFd open_directory(int at, const char* name, int& error) {
    for (;;) {
      common::UniqueFd fd(::openat(at, name, directory_flags));
      if (fd.is_open()) {
        ++result_.directory_opens;
        return fd;
      }
      error = errno;
      if (!is_out_of_descriptors(error) || !close_shallowest(at)) return fd;
      max_open_ = std::max<std::size_t>(1, open_count());
    }
  }

  std::size_t open_count() const {
    return frames_.size() > open_from_ ? frames_.size() - open_from_ : 0;
  }

  // Open frames other than the root's form the range [open_from_, deepest] (empty when
  // open_from_ is past the deepest): frames are closed from the shallow end and reopened one at a
  // time at the deep end.
  bool close_shallowest(int in_use) {
    if (open_from_ >= frames_.size() || frames_[open_from_].fd.get() == in_use) return false;
    frames_[open_from_].fd.reset();
    ++open_from_;
    return true;
  }

  void limit_open_frames(std::size_t bound) {
    while (open_count() > bound && close_shallowest(-1)) {
    }
  }

  static bool same_directory(int fd, const Identity& identity) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == identity.device &&
           info.st_ino == identity.inode;
  }

  Visitor& visitor_;
  const std::size_t max_entries_;
  WalkResult result_;
  EntryStatus root_;
  std::vector<Frame> frames_;
  std::string path_;  // of the entry at hand, built and cut as the walk goes down and up
  std::size_t open_from_ = 1;
  std::size_t max_open_ = max_open_directories;
};

}  // namespace

WalkResult walk(const std::filesystem::path& root, Visitor& visitor,
                std::size_t max_entries) noexcept {
  try {
    return Walk(visitor, max_entries).run(root);
  } catch (const std::bad_alloc&) {
    visitor.problem("", common::error_text(ENOMEM));
    return {};
  }
}

}  // namespace support::home_tree
