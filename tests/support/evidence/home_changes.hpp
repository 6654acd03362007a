// What one product run changed in the sandbox home: the difference of the home's listings taken
// before and after the run.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/evidence/home_listing.hpp"

namespace support {

struct HomeChange {
  enum class Kind { added, removed, changed };
  Kind kind = Kind::added;
  std::string path;                 // raw bytes, relative to the home
  std::optional<HomeEntry> before;  // set for removed and changed
  std::optional<HomeEntry> after;   // set for added and changed
};

struct HomeChanges {
  std::vector<HomeChange> changes;  // in path order
  // Set when a listing was cut at its bound: entries past the smaller of the two last kept
  // paths were not compared.
  bool partial = false;
};

// Added and removed entries, and entries that changed type, size (files only; a directory's own
// size says nothing) or link target. A directory's mtime or a file's content at equal size are
// not compared: the listing does not carry them.
HomeChanges compare_listings(const HomeListing& before, const HomeListing& after);

// Report lines, each starting with `indent`:
//   <indent>added   .kiv/vekery/.session-cache (file, 52 bytes)
//   <indent>removed .kiv/vekery/msg-agent/.has-messages (file, 0 bytes)
//   <indent>changed .kiv/vekery/msg-agent/spool.db (file, 8192 -> 12288 bytes)
//   <indent>changed .kiv/x (file, 3 bytes -> directory)
//   <indent>... and 950 more changes
//   <indent>(the home holds more entries than a listing keeps: ...)
// At most `shown` changes; none gives "<indent>none".
std::string render_changes(const HomeChanges& changes, std::string_view indent,
                           std::size_t shown = 50);

}  // namespace support
