/*
 * Finds and prints the differences between two listings of a home. compare_listings steps through
 * both sorted lists together, like a merge, so the changes come out in path order. If a listing
 * was cut, entries found on one side only are reported up to a horizon, and `partial` makes
 * render_changes add a closing remark.
 */
#include "support/evidence/home_changes.hpp"

#include "common/visible_text.hpp"

namespace support {

namespace {

bool same_entry(const HomeEntry& a, const HomeEntry& b) {
  if (a.type != b.type) return false;
  if (a.type == FileType::regular) return a.size == b.size;
  if (a.type == FileType::symlink) return a.link_target == b.link_target;
  return true;
}

std::string describe_change(const HomeChange& change) {
  switch (change.kind) {
    case HomeChange::Kind::added:
      return "added   " + describe_entry(*change.after);
    case HomeChange::Kind::removed:
      return "removed " + describe_entry(*change.before);
    case HomeChange::Kind::changed:
      break;
  }
  // Only `changed` gets here: the other kinds return above, as each of them has just one of the
  // two optionals set.
  const HomeEntry& before = *change.before;
  const HomeEntry& after = *change.after;
  std::string text =
      "changed " + common::visible_text(change.path, common::LineBreaks::escaped) + " (";
  if (before.type == FileType::regular && after.type == FileType::regular) {
    text += "file, " + std::to_string(before.size) + " -> " + std::to_string(after.size) + " bytes";
  } else {
    text += describe_kind(before) + " -> " + describe_kind(after);
  }
  return text + ")";
}

}  // namespace

HomeChanges compare_listings(const HomeListing& before, const HomeListing& after) {
  HomeChanges result;
  result.partial = before.truncated() || after.truncated();
  // Past the smaller last kept path of a cut listing, an entry missing from one side may only
  // have been cut: compare nothing there.
  std::optional<std::string> horizon;
  const auto narrow = [&](const HomeListing& listing) {
    if (!listing.truncated() || listing.kept_count() == 0) return;
    if (!horizon || HomePathOrder{}(listing.last_kept_path(), *horizon)) {
      horizon = listing.last_kept_path();
    }
  };
  // With last kept paths "m" and "f" the horizon becomes "f", whichever listing goes first; a
  // listing that was not cut leaves it alone.
  narrow(before);
  narrow(after);
  if ((before.truncated() && before.kept_count() == 0) ||
      (after.truncated() && after.kept_count() == 0)) {
    return result;  // a listing cut to nothing leaves nothing to compare
  }
  const auto within = [&](const std::string& path) {
    // The horizon path itself is still compared, since it was kept. Without a horizon nothing was
    // cut and every path counts.
    return !horizon || !HomePathOrder{}(*horizon, path);
  };

  const std::vector<HomeEntry> old_entries = before.entries();
  const std::vector<HomeEntry> new_entries = after.entries();
  const HomePathOrder less;
  auto old_it = old_entries.begin();
  auto new_it = new_entries.begin();
  while (old_it != old_entries.end() || new_it != new_entries.end()) {
    // Both lists are sorted, so the smaller path is missing from the other side. Old {a, c}
    // against new {b, c} gives a removed, b added, then c compared with c.
    if (new_it == new_entries.end() ||
        (old_it != old_entries.end() && less(old_it->path, new_it->path))) {
      if (within(old_it->path)) {
        result.changes.push_back({HomeChange::Kind::removed, old_it->path, *old_it, {}});
      }
      ++old_it;
    } else if (old_it == old_entries.end() || less(new_it->path, old_it->path)) {
      if (within(new_it->path)) {
        result.changes.push_back({HomeChange::Kind::added, new_it->path, {}, *new_it});
      }
      ++new_it;
    } else {
      // No horizon check is needed: a path kept by both listings cannot lie past the last kept
      // path of either.
      if (!same_entry(*old_it, *new_it)) {
        result.changes.push_back({HomeChange::Kind::changed, new_it->path, *old_it, *new_it});
      }
      ++old_it;
      ++new_it;
    }
  }
  return result;
}

std::string render_changes(const HomeChanges& changes, std::string_view indent, std::size_t shown) {
  std::string text;
  // An empty but partial result must not say "none", since there may be changes in the part not
  // compared.
  if (changes.changes.empty() && !changes.partial) {
    text.append(indent).append("none\n");
    return text;
  }
  std::size_t count = 0;
  for (const HomeChange& change : changes.changes) {
    if (count == shown) break;
    text.append(indent).append(describe_change(change)).append("\n");
    ++count;
  }
  // 1000 changes with `shown` at 50 leave 950 here; count cannot exceed the size, so the
  // subtraction cannot wrap.
  if (const std::size_t rest = changes.changes.size() - count; rest > 0) {
    text.append(indent).append("... and " + std::to_string(rest) +
                               (rest == 1 ? " more change\n" : " more changes\n"));
  }
  if (changes.partial) {
    text.append(indent).append(
        "(the home holds more entries than a listing keeps: changes past the kept ones are not "
        "shown)\n");
  }
  return text;
}

}  // namespace support
