// A walk over a tree that a product may have left in any state: iterative (any depth), linear in
// the number of entries, with a bounded number of open descriptors that shrinks to what the
// process may still open, never following a link and never entering another file system.
// Removal and the listing of a home's entries are built on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/file_type.hpp"

namespace support::home_tree {

using common::FileType;

struct Entry {
  // From the walk's root, components joined with '/'; valid during the call that gets it only.
  std::string_view relative_path;
  FileType type = FileType::other;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;    // permission bits
  std::uint64_t device = 0;  // with `inode`: which file was looked at, to check it is still there
  std::uint64_t inode = 0;
  std::string link_target;   // symbolic links only
  bool mount_point = false;  // on another device or mount than the root: never entered
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Every entry below the root, a directory before its contents, the entries of a directory in
  // byte order of their names (so paths arrive in the order HomePathOrder gives). `parent_fd` is
  // open on the entry's directory and `name` is the entry's name in it. Returning false keeps
  // the walk out of a directory's contents.
  virtual bool visit(const Entry& entry, int parent_fd, const char* name) = 0;
  // After the contents of a directory that was entered (or could not be opened).
  virtual void leave(const Entry&, int /*parent_fd*/, const char* /*name*/) {}
  // A step that failed; the walk goes on with the next entry.
  virtual void problem(std::string_view /*relative_path*/, std::string_view /*description*/) {}
};

// Directory descriptors the walk holds open at most, besides the root's; fewer when the process
// runs out of descriptors.
inline constexpr std::size_t max_open_directories = 32;

inline constexpr std::size_t unbounded = static_cast<std::size_t>(-1);

struct WalkResult {
  bool root_opened = false;         // false: the root could not be opened as a directory
  bool stopped = false;             // ended at `max_entries` with entries left unvisited
  std::size_t entries = 0;          // visited
  std::size_t directory_opens = 0;  // the work of the walk: entering and re-entering directories
};

// Walks below `root` (itself neither visited nor followed if it is a link), visiting at most
// `max_entries`. Never throws: a failure, running out of memory included, goes to the visitor's
// problem().
WalkResult walk(const std::filesystem::path& root, Visitor& visitor,
                std::size_t max_entries = unbounded) noexcept;

}  // namespace support::home_tree
