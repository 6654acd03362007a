// A walk over a tree that a product may have left in any state: iterative (any depth), with a
// bounded number of open descriptors, never following a link and never entering another file
// system. Removal and the listing of a home's entries are built on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace hook_chain::home_tree {

enum class EntryType {
  directory,
  regular,
  symlink,
  fifo,
  socket,
  character_device,
  block_device,
  other
};

// "directory", "regular file", "symbolic link", "FIFO", "socket", "character device", ...
std::string_view type_name(EntryType type) noexcept;

struct Entry {
  std::string relative_path;  // from the walk's root, components joined with '/'
  EntryType type = EntryType::other;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;    // permission bits
  std::string link_target;   // symbolic links only
  bool mount_point = false;  // on another device or mount than the root: never entered
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Every entry below the root, a directory before its contents. `parent_fd` is open on the
  // entry's directory and `name` is the entry's name in it. Returning false keeps the walk out of
  // a directory's contents.
  virtual bool visit(const Entry& entry, int parent_fd, const char* name) = 0;
  // After the contents of a directory that was entered (or could not be opened).
  virtual void leave(const Entry&, int /*parent_fd*/, const char* /*name*/) {}
  // A step that failed; the walk goes on with the next entry.
  virtual void problem(std::string_view /*relative_path*/, std::string_view /*description*/) {}
};

// Directory descriptors the walk holds open at most, besides the root's and one listing.
inline constexpr std::size_t max_open_directories = 32;

// Walks below `root` (itself neither visited nor followed if it is a link). Never throws: a
// failure, running out of memory included, goes to the visitor's problem(). Returns false when
// the root could not be opened as a directory.
bool walk(const std::filesystem::path& root, Visitor& visitor) noexcept;

}  // namespace hook_chain::home_tree
