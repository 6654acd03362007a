#include "tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace hook_chain {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

void remove_entry(int parent_fd, const char* name) noexcept;

// Takes the open directory over; names are read in full before anything is removed, so the
// listing never changes under the reader.
void remove_contents(posix::UniqueFd directory) noexcept {
  DirHandle listing(::fdopendir(directory.get()));
  if (!listing) return;
  directory.release();
  std::vector<std::string> names;
  try {
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  } catch (...) {
    return;  // out of memory: whatever is left stays, as with any other removal error
  }
  for (const auto& name : names)
    remove_entry(::dirfd(listing.get()), name.c_str());
}

void remove_entry(int parent_fd, const char* name) noexcept {
  // O_PATH needs no permission on the directory itself, and O_NOFOLLOW with O_DIRECTORY fails
  // for a link or a file: those are unlinked as they are, never followed.
  posix::UniqueFd handle(::openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!handle.is_open()) {
    ::unlinkat(parent_fd, name, 0);
    return;
  }
  struct stat info {};
  if (::fstat(handle.get(), &info) == 0 && (info.st_mode & S_IRWXU) != S_IRWXU) {
    // A product may leave a directory read-only; the magic link names exactly the directory
    // opened above, whatever has happened to `name` since.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", handle.get());
    ::chmod(self, (info.st_mode | S_IRWXU) & 07777);
  }
  posix::UniqueFd directory(::openat(handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.is_open()) remove_contents(std::move(directory));
  ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

}  // namespace

void remove_tree(const std::filesystem::path& root) noexcept {
  if (root.empty()) return;
  remove_entry(AT_FDCWD, root.c_str());
}

}  // namespace hook_chain
