#include "inbox.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <tuple>

#include "posix_io.hpp"

namespace vek {

namespace {

constexpr std::string_view kReplyToHeader = "__REPLY_TO__:";
constexpr std::string_view kUnknownSender = "unknown";

// A plain file (links are not followed) whose name ends in ".msg"; dot-names are reserved for
// files a writer has not finished yet.
bool is_message_file(const std::filesystem::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  return name.size() > 4 && name.front() != '.' && name.ends_with(".msg") &&
         entry.is_regular_file() && !entry.is_symlink();
}

// Nanoseconds since 1970 from the name's leading digits, else from the modification time.
std::int64_t sent_at_nanoseconds(const std::filesystem::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  std::int64_t nanoseconds = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), nanoseconds);
  if (error == std::errc() && end != name.data() && *end == '-') return nanoseconds;
  const auto modified = entry.last_write_time();
  const auto system = std::chrono::file_clock::to_sys(modified);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
}

std::filesystem::directory_iterator open_inbox(const std::filesystem::path& inbox) {
  std::error_code error;
  std::filesystem::directory_iterator entries(inbox, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw std::filesystem::filesystem_error("cannot list inbox", inbox, error);
  }
  return entries;
}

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

bool inbox_has_messages(const std::filesystem::path& inbox) {
  for (const auto& entry : open_inbox(inbox)) {
    if (is_message_file(entry)) return true;
  }
  return false;
}

std::vector<InboxFile> read_inbox(const std::filesystem::path& inbox) {
  std::vector<std::tuple<std::int64_t, std::string, InboxFile>> found;
  for (const auto& entry : open_inbox(inbox)) {
    if (!is_message_file(entry)) continue;
    // A file that another drain removed a moment ago is simply no longer waiting.
    const std::optional<std::string> content = read_file_if_exists(entry.path());
    if (!content) continue;
    const std::int64_t nanoseconds = sent_at_nanoseconds(entry);
    InboxFile file{entry.path(), parse_inbox_message(*content)};
    file.message.sent_at = nanoseconds / 1'000'000'000;
    found.emplace_back(nanoseconds, entry.path().filename().string(), std::move(file));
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

}  // namespace vek
