// What a sandbox home holds, as a bounded listing: the model that the tree walker fills (one
// entry per file-system entry below the home, never following a link) and its rendering for a
// failing test's report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_type.hpp"

namespace support {

using common::FileType;

// One entry below the home. Paths are raw bytes as the file system holds them, relative to the
// home, with "/" between components; nothing here assumes they are valid UTF-8.
struct HomeEntry {
  std::string path;
  FileType type = FileType::other;
  std::uint64_t size = 0;   // meaningful for files only
  std::string link_target;  // for links: the target as stored, never resolved

  bool operator==(const HomeEntry&) const = default;
};

// Orders paths component by component ("a" < "a/b" < "a.b"), so a directory's entries follow it.
struct HomePathOrder {
  using is_transparent = void;
  bool operator()(std::string_view left, std::string_view right) const;
};

// The entries of a home in path order, bounded: a product that leaves 100,000 files costs the
// suite `limit` entries and a count, and one that leaves 100,000 levels costs no more, since a
// path longer than `max_path_bytes` is counted and not kept. Whatever order entries are added
// in, the listing keeps the first `limit` in path order, so two listings of one home compare
// exactly up to the smaller of their last kept paths.
class HomeListing {
 public:
  static constexpr std::size_t default_limit = 2000;
  static constexpr std::size_t max_path_bytes = 4096;

  explicit HomeListing(std::size_t limit = default_limit) : limit_(limit) {}

  // Counts the entry and keeps it if it is among the first `limit` in path order and its path
  // is at most `max_path_bytes` long; nothing is copied otherwise. An entry whose path is already
  // listed replaces it and is not counted again.
  void add(std::string_view path, FileType type, std::uint64_t size, std::string_view link_target);
  void add(const HomeEntry& entry) { add(entry.path, entry.type, entry.size, entry.link_target); }
  // The walk that filled the listing ended early, with entries unread past the last added.
  void mark_stopped() noexcept { stopped_ = true; }

  // The kept entries, in path order.
  std::vector<HomeEntry> entries() const;
  const HomeEntry* find(std::string_view path) const;
  std::size_t kept_count() const noexcept { return kept_.size(); }
  std::size_t total() const noexcept { return total_; }
  std::size_t too_long_count() const noexcept { return too_long_; }
  bool stopped() const noexcept { return stopped_; }
  bool truncated() const noexcept { return total_ > kept_.size() || stopped_; }
  // The greatest kept path; meaningful when kept_count() > 0.
  const std::string& last_kept_path() const { return kept_.rbegin()->first; }

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
  std::size_t too_long_ = 0;
  bool stopped_ = false;
  std::map<std::string, HomeEntry, HomePathOrder> kept_;
};

// What an entry is, for a report line: "file, 52 bytes", "directory", "link to ../../etc" (the
// target made visible as a name is).
std::string describe_kind(const HomeEntry& entry);

// One entry for a report line: the path made visible (lossy UTF-8, every control escaped, tab
// and line feed too) and its kind in parentheses: ".kiv/x (file, 52 bytes)".
std::string describe_entry(const HomeEntry& entry);

// The listing as report lines, each starting with `indent`:
//   <indent>.kiv (directory)
//   <indent>.kiv/vekery/.session-cache (file, 52 bytes)
//   <indent>.kiv/vekery/out (link to /etc)
//   <indent>... and 98000 more entries
//   <indent>(3 of them have paths longer than 4096 bytes, counted and not kept)
//   <indent>(the listing stopped after 500000 entries: the home holds more)
// At most `shown` entries; the "more" line counts the rest (those kept but not shown and those
// past the listing's bound). An empty home gives "<indent>(no entries)".
std::string render_listing(const HomeListing& listing, std::string_view indent,
                           std::size_t shown = 200);

}  // namespace support
