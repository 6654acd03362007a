#include "inbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <tuple>

#include "handout_lease.hpp"
#include "untrusted_file.hpp"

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

std::string claim_name(const ProcessIdentity& holder, std::int64_t now, std::string_view name) {
  return std::string(kClaimPrefix) + std::to_string(holder.pid) + "." +
         std::to_string(holder.start_ticks) + "." + std::to_string(now) + "." + std::string(name);
}

std::optional<Claim> parse_claim(std::string_view name) {
  if (!name.starts_with(kClaimPrefix)) return std::nullopt;
  name.remove_prefix(kClaimPrefix.size());
  std::int64_t numbers[3] = {};
  for (std::int64_t& number : numbers) {
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (error != std::errc() || end == name.data() + name.size() || *end != '.')
      return std::nullopt;
    name.remove_prefix(static_cast<std::size_t>(end - name.data()) + 1);
  }
  if (!is_message_name(name)) return std::nullopt;
  return Claim{{numbers[0], numbers[1]}, numbers[2], std::string(name)};
}

bool claim_is_held(const Claim& claim, std::int64_t now) {
  // As in the spool: a clock set back by more than the lease ends the claims taken before.
  const std::int64_t age = now - claim.taken_at;
  return age < kHandoutLeaseSeconds && age >= -kHandoutLeaseSeconds && is_running(claim.holder);
}

// Nanoseconds since 1970 from the name's leading digits, else from the modification time.
std::int64_t sent_at_nanoseconds(std::string_view name, const struct stat& info) {
  std::int64_t nanoseconds = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), nanoseconds);
  if (error == std::errc() && end != name.data() && *end == '-') return nanoseconds;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

Message parse_inbox_message(std::string_view content) {
  if (!content.starts_with(kReplyToHeader))
    return Message{std::string(kUnknownSender), std::string(content), 0};
  content.remove_prefix(kReplyToHeader.size());
  const std::size_t line_end = content.find('\n');
  std::string_view sender = content.substr(0, line_end);
  if (sender.ends_with('\r')) sender.remove_suffix(1);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : content.substr(line_end + 1);
  return Message{std::string(sender.empty() ? kUnknownSender : sender), std::string(body), 0};
}

std::optional<Inbox> Inbox::open(const Perch& perch) {
  std::optional<UniqueFd> fd = open_directory_at(AT_FDCWD, perch.inbox(), perch.inbox());
  if (!fd) return std::nullopt;
  return Inbox(std::move(*fd), perch.inbox());
}

std::vector<std::string> Inbox::names() const {
  // The stream takes over a descriptor of its own, so the inbox's stays usable for openat.
  UniqueFd listing_fd(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd) posix::throw_errno([&] { return "cannot list " + path_.string(); });
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(listing_fd.get()));
  if (!listing) posix::throw_errno([&] { return "cannot list " + path_.string(); });
  listing_fd.release();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    // Directories, links and FIFOs are never messages; DT_UNKNOWN is settled when opened.
    const bool may_be_file = entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN;
    if (may_be_file && (is_message_name(name) || name.starts_with(kClaimPrefix)))
      names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) posix::throw_errno([&] { return "cannot list " + path_.string(); });
  return names;
}

bool Inbox::has_messages() const {
  return !names().empty();
}

std::vector<InboxFile> Inbox::claim(const ProcessIdentity& holder, std::int64_t now,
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

  std::vector<std::tuple<std::int64_t, std::string, InboxFile>> found;
  std::size_t bytes = 0;
  for (const auto& [time_in_name, listed_original, name] : listed) {
    if (found.size() >= kHandoutMessages) break;
    std::string original = name;
    if (const std::optional<Claim> claim = parse_claim(name)) {
      if (claim_is_held(*claim, now)) continue;
      original = claim->original_name;
    } else if (!is_message_name(name)) {
      continue;
    }
    if (!is_regular_file_at(fd_.get(), name)) continue;
    InboxFile file{original, claim_name(holder, now, original), {}};
    // Only one process can rename a given name away; the loser finds it gone and moves on.
    if (::renameat(fd_.get(), name.c_str(), fd_.get(), file.claimed_name.c_str()) != 0) {
      if (errno == ENOENT) continue;
      posix::throw_errno([&] { return "cannot claim " + (path_ / name).string(); });
    }
    std::optional<UntrustedFile> content;
    try {
      content =
          read_untrusted_file(fd_.get(), file.claimed_name, kMaxInboxFileBytes, path_ / original);
    } catch (const std::runtime_error& error) {
      warn(std::string("skipping inbox entry: ") + error.what());
      release(file);
      continue;
    }
    if (!content) continue;
    // The rest waits for the next check.
    bytes += content->bytes.size();
    if (!found.empty() && bytes > kHandoutBytes) {
      release(file);
      break;
    }
    const std::int64_t nanoseconds = sent_at_nanoseconds(original, content->info);
    file.message = parse_inbox_message(content->bytes);
    file.message.sent_at = nanoseconds / 1'000'000'000;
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
    posix::throw_errno([&] { return "cannot remove " + (path_ / file.original_name).string(); });
  }
}

void Inbox::release(const InboxFile& file) {
  if (::renameat(fd_.get(), file.claimed_name.c_str(), fd_.get(), file.original_name.c_str()) !=
          0 &&
      errno != ENOENT) {
    posix::throw_errno([&] { return "cannot give back " + (path_ / file.original_name).string(); });
  }
}

}  // namespace vek
