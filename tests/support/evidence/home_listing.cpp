/*
 * Keeps the first entries of a home in path order, up to a limit, and renders them for a report. A
 * full listing evicts its greatest path when a smaller one arrives, while total_ goes on counting
 * what is not kept. The gap between total_ and the map's size feeds both truncated() and the "more
 * entries" line.
 */
#include "support/evidence/home_listing.hpp"

#include <algorithm>

#include "common/visible_text.hpp"

namespace support {

bool HomePathOrder::operator()(std::string_view left, std::string_view right) const {
  // "/" sorts before every other byte, which is component-wise order for paths without NUL.
  const auto rank = [](char c) {
    // The cast keeps bytes from 0x80 up positive where char is signed, and the + 1 reserves rank 0
    // for "/". So "a/b" comes before "a.b" (rank 0 against 47), though "." is the smaller byte.
    return c == '/' ? 0 : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1;
  };
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                      [&](char a, char b) { return rank(a) < rank(b); });
}

void HomeListing::add(std::string_view path, FileType type, std::uint64_t size,
                      std::string_view link_target) {
  if (path.size() > max_path_bytes) {
    // Counting without keeping lifts total_ above the map's size, so truncated() turns true.
    ++total_;
    ++too_long_;
    return;
  }
  // Looked up before the counting and the limit, so a replacement neither counts twice nor evicts
  // another entry.
  if (auto found = kept_.find(path); found != kept_.end()) {
    found->second = {std::string(path), type, size, std::string(link_target)};
    return;
  }
  ++total_;
  // With a limit of 0 the map stays empty, and std::prev(kept_.end()) below would be undefined.
  if (limit_ == 0) return;
  if (kept_.size() == limit_) {
    auto last = std::prev(kept_.end());
    // A full listing of 2 holding a and c drops c when b arrives but turns d away; total_ is 3
    // either way.
    if (!HomePathOrder{}(path, last->first)) return;
    kept_.erase(last);
  }
  kept_.emplace(std::string(path),
                HomeEntry{std::string(path), type, size, std::string(link_target)});
}

std::vector<HomeEntry> HomeListing::entries() const {
  std::vector<HomeEntry> result;
  result.reserve(kept_.size());
  for (const auto& [path, entry] : kept_)
    result.push_back(entry);
  return result;
}

const HomeEntry* HomeListing::find(std::string_view path) const {
  const auto found = kept_.find(path);
  return found == kept_.end() ? nullptr : &found->second;
}

std::string describe_kind(const HomeEntry& entry) {
  if (entry.type == FileType::symlink) {
    return "link to " + common::visible_text(entry.link_target, common::LineBreaks::escaped);
  }
  std::string text(common::short_file_type_name(entry.type));
  if (entry.type == FileType::regular) {
    text += ", " + std::to_string(entry.size) + (entry.size == 1 ? " byte" : " bytes");
  }
  return text;
}

std::string describe_entry(const HomeEntry& entry) {
  return common::visible_text(entry.path, common::LineBreaks::escaped) + " (" +
         describe_kind(entry) + ")";
}

std::string render_listing(const HomeListing& listing, std::string_view indent, std::size_t shown) {
  std::string text;
  if (listing.total() == 0) {
    text.append(indent).append("(no entries)\n");
    return text;
  }
  std::size_t count = 0;
  for (const HomeEntry& entry : listing.entries()) {
    if (count == shown) break;
    text.append(indent).append(describe_entry(entry)).append("\n");
    ++count;
  }
  // Paths too long to keep are part of this rest; the line after it says how many.
  if (const std::size_t rest = listing.total() - count; rest > 0) {
    text.append(indent).append("... and " + std::to_string(rest) +
                               (rest == 1 ? " more entry\n" : " more entries\n"));
  }
  if (const std::size_t long_ones = listing.too_long_count(); long_ones > 0) {
    text.append(indent).append("(" + std::to_string(long_ones) +
                               (long_ones == 1 ? " of them has a path" : " of them have paths") +
                               " longer than " + std::to_string(HomeListing::max_path_bytes) +
                               " bytes, counted and not kept)\n");
  }
  if (listing.stopped()) {
    text.append(indent).append("(the listing stopped after " + std::to_string(listing.total()) +
                               " entries: the home holds more)\n");
  }
  return text;
}

}  // namespace support
