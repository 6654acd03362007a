#include "vek/inbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <limits>
#include <memory>
#include <tuple>

#include "common/directory_listing.hpp"
#include "vek/handout_lease.hpp"
#include "vek/reply.hpp"
#include "vek/untrusted_file.hpp"

namespace vek {

namespace {

constexpr std::string_view kReplyToHeader = "__REPLY_TO__:";
constexpr std::string_view kUnknownSender = "unknown";
constexpr std::string_view kClaimPrefix = ".vek-claim.";

// A message is at most 1 MiB; the header and a line end come on top.
constexpr std::size_t kMaxInboxFileBytes = 1024 * 1024 + 4096;

// Dot-names are reserved for files a writer has not finished yet.
bool is_message_name(std::string_view name) {
  return name.size() > 4 && name.front() != '.' && name.ends_with(".msg");
}

struct Claim {
  ProcessIdentity holder;
  std::int64_t taken_at = 0;
  std::string original_name;
};

// The holder is "PID_NAMESPACE" ("PID" alone where the namespace is not known).
std::string claim_name(const ProcessIdentity& holder, std::int64_t lease_now,
                       std::string_view name) {
  std::string holder_field = std::to_string(holder.pid);
  if (holder.pid_namespace != 0) holder_field += "_" + std::to_string(holder.pid_namespace);
  return std::string(kClaimPrefix) + holder_field + "." + std::to_string(holder.start_ticks) + "." +
         std::to_string(lease_now) + "." + std::string(name);
}

// Reads one number from the front of `text` and the separator after it.
bool take_number(std::string_view& text, std::int64_t& number, char separator) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data() + text.size() || *end != separator) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  return true;
}

std::optional<Claim> parse_claim(std::string_view name) {
  if (!name.starts_with(kClaimPrefix)) return std::nullopt;
  name.remove_prefix(kClaimPrefix.size());
  Claim claim;
  std::string_view rest = name;
  if (!take_number(rest, claim.holder.pid, '_') ||
      !take_number(rest, claim.holder.pid_namespace, '.')) {
    rest = name;
    claim.holder.pid_namespace = 0;
    if (!take_number(rest, claim.holder.pid, '.')) return std::nullopt;
  }
  if (!take_number(rest, claim.holder.start_ticks, '.') ||
      !take_number(rest, claim.taken_at, '.') || !is_message_name(rest))
    return std::nullopt;
  claim.original_name = std::string(rest);
  return claim;
}

bool claim_is_held(const Claim& claim, std::int64_t lease_now) {
  // As in the spool: a time more than a lease later than this check's reading was taken before
  // a reboot; one a little later, by a holder that read the clock after this check did.
  const std::int64_t age = lease_now - claim.taken_at;
  return age < kHandoutLeaseSeconds && age > -kHandoutLeaseSeconds && is_running(claim.holder);
}

// A name short enough that a claim of it fits the file-name limit: the original's leading
// "<nanoseconds>-" (which orders it) and a digest of the whole original name.
std::string short_stand_in(std::string_view name) {
  std::size_t digits = 0;
  while (digits < name.size() && digits < 19 && name[digits] >= '0' && name[digits] <= '9')
    ++digits;
  const std::string_view order =
      digits > 0 && digits < name.size() && name[digits] == '-' ? name.substr(0, digits + 1) : "";
  // FNV-1a: stable from one vek to the next, unlike std::hash.
  std::uint64_t digest = 14695981039346656037ull;
  for (const char c : name) {
    digest ^= static_cast<unsigned char>(c);
    digest *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  return std::string(order) + "claimed-" + hex + ".msg";
}

// Nanoseconds since 1970 from the name's leading digits, else from the modification time.
std::int64_t sent_at_nanoseconds(std::string_view name, const struct stat& info) {
  std::int64_t nanoseconds = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), nanoseconds);
  if (error == std::errc() && end != name.data() && *end == '-') return nanoseconds;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

}  // namespace

Message parse_inbox_message(std::string_view content) {
  if (!content.starts_with(kReplyToHeader))
    return Message{std::string(kUnknownSender), std::string(content), 0, {}};
  content.remove_prefix(kReplyToHeader.size());
  const std::size_t line_end = content.find('\n');
  std::string_view sender = content.substr(0, line_end);
  if (sender.ends_with('\r')) sender.remove_suffix(1);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : content.substr(line_end + 1);
  return Message{std::string(sender.empty() ? kUnknownSender : sender), std::string(body), 0, {}};
}

std::optional<Inbox> Inbox::open(const Perch& perch) {
  std::optional<UniqueFd> fd = open_directory_at(AT_FDCWD, perch.inbox(), perch.inbox());
  if (!fd) return std::nullopt;
  return Inbox(std::move(*fd), perch.inbox());
}

std::vector<std::string> Inbox::names() const {
  // The stream takes over a descriptor of its own, so the inbox's stays usable for openat.
  UniqueFd listing_fd(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd) common::throw_errno([&] { return "cannot list " + path_.string(); });
  common::DirectoryListing listing(std::move(listing_fd));
  std::vector<std::string> names;
  while (const dirent* entry = listing.next()) {
    const std::string_view name = entry->d_name;
    // Directories, links and FIFOs are never messages; DT_UNKNOWN is settled when opened.
    const bool may_be_file = entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN;
    if (may_be_file && (is_message_name(name) || name.starts_with(kClaimPrefix)))
      names.emplace_back(name);
  }
  if (listing.error() != 0) common::throw_error(listing.error(), "cannot list " + path_.string());
  return names;
}

bool Inbox::has_messages() const {
  return !names().empty();
}

std::vector<InboxFile> Inbox::claim(const ProcessIdentity& holder, std::int64_t lease_now,
                                    const std::function<void(std::string_view)>& warn) {
  // Oldest first by the time in the name (a claim's by its original's), so that a bounded claim
  // takes the oldest; names without one come last, in name order.
  std::vector<std::tuple<std::int64_t, std::string, std::string>> listed;
  for (std::string& name : names()) {
    const std::optional<Claim> claim = parse_claim(name);
    std::string original = claim ? claim->original_name : name;
    std::int64_t nanoseconds = 0;
    const auto [end, error] =
        std::from_chars(original.data(), original.data() + original.size(), nanoseconds);
    if (error != std::errc() || end == original.data() || *end != '-')
      nanoseconds = std::numeric_limits<std::int64_t>::max();
    listed.emplace_back(nanoseconds, std::move(original), std::move(name));
  }
  std::sort(listed.begin(), listed.end());

  // A file that cannot be given back stays claimed until its claim is found abandoned; the
  // files claimed so far are handed out all the same.
  const auto give_back = [&](const InboxFile& file) {
    try {
      release(file);
    } catch (const std::exception& error) {
      warn(error.what());
    }
  };
  std::vector<std::tuple<std::int64_t, std::string, InboxFile>> found;
  std::size_t bytes = 0;
  for (const auto& [time_in_name, listed_original, name] : listed) {
    if (found.size() >= kHandoutMessages) break;
    std::string original = name;
    const std::optional<Claim> abandoned = parse_claim(name);
    if (abandoned) {
      if (claim_is_held(*abandoned, lease_now)) continue;
      original = abandoned->original_name;
    } else if (!is_message_name(name)) {
      continue;
    }
    if (!is_regular_file_at(fd_.get(), name)) continue;
    InboxFile file{original, claim_name(holder, lease_now, original), {}};
    // From then on a message whose claim would be too long goes by a short name; its content
    // and order stay. Some file systems allow less than NAME_MAX, hence the second try.
    const auto take_short_name = [&] {
      file.original_name = short_stand_in(original);
      file.claimed_name = claim_name(holder, lease_now, file.original_name);
    };
    if (file.claimed_name.size() > NAME_MAX) take_short_name();
    // Only one process can rename a given name away; the loser finds it gone and moves on. A
    // name that cannot be claimed costs only its own message.
    int renamed = ::renameat(fd_.get(), name.c_str(), fd_.get(), file.claimed_name.c_str());
    if (renamed != 0 && errno == ENAMETOOLONG && file.original_name == original) {
      take_short_name();
      renamed = ::renameat(fd_.get(), name.c_str(), fd_.get(), file.claimed_name.c_str());
    }
    if (renamed != 0) {
      const int error = errno;
      if (error == ENOENT) continue;
      warn("skipping inbox entry: cannot claim " + (path_ / name).string() + ": " +
           std::generic_category().message(error));
      continue;
    }
    std::optional<UntrustedFile> content;
    try {
      content =
          read_untrusted_file(fd_.get(), file.claimed_name, kMaxInboxFileBytes, path_ / original);
    } catch (const std::runtime_error& error) {
      warn(std::string("skipping inbox entry: ") + error.what());
      give_back(file);
      continue;
    }
    if (!content) continue;
    const std::int64_t nanoseconds = sent_at_nanoseconds(original, content->info);
    file.message = parse_inbox_message(content->bytes);
    file.message.sent_at = nanoseconds / 1'000'000'000;
    // Counted as the reply will carry it; the rest waits for the next check.
    bytes += reply_bytes(file.message);
    if (!found.empty() && bytes > kHandoutBytes) {
      give_back(file);
      break;
    }
    found.emplace_back(nanoseconds, original, std::move(file));
  }
  std::sort(found.begin(), found.end(), [](const auto& left, const auto& right) {
    return std::tie(std::get<0>(left), std::get<1>(left)) <
           std::tie(std::get<0>(right), std::get<1>(right));
  });
  std::vector<InboxFile> files;
  files.reserve(found.size());
  for (auto& item : found)
    files.push_back(std::move(std::get<2>(item)));
  return files;
}

void Inbox::remove(const InboxFile& file) {
  if (::unlinkat(fd_.get(), file.claimed_name.c_str(), 0) != 0 && errno != ENOENT) {
    common::throw_errno([&] { return "cannot remove " + (path_ / file.original_name).string(); });
  }
}

void Inbox::release(const InboxFile& file) {
  if (::renameat(fd_.get(), file.claimed_name.c_str(), fd_.get(), file.original_name.c_str()) !=
          0 &&
      errno != ENOENT) {
    common::throw_errno(
        [&] { return "cannot give back " + (path_ / file.original_name).string(); });
  }
}

}  // namespace vek
