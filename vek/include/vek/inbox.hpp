// An agent's inbox: one message per file, named "<nanoseconds>-<tag>.msg", holding
// "__REPLY_TO__:<sender>\n" and then the body. A hook-check claims a file by renaming it to
// ".vek-claim.<pid>_<pid namespace>.<start>.<boot clock seconds>.<name>", which only one process
// can do; the claim names its holder, so a claim of a hook that is gone, or older than the lease,
// is taken over. A name too long to carry the claim's prefix within the file-name limit is
// claimed under a short stand-in ("<nanoseconds>-claimed-<digest>.msg") and keeps it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek/layout.hpp"
#include "vek/message.hpp"
#include "vek/posix_io.hpp"
#include "vek/process_identity.hpp"

namespace vek {

struct InboxFile {
  std::string original_name;
  std::string claimed_name;  // its name while we hold it
  Message message;
};

class Inbox {
 public:
  // Nothing when the perch has no inbox; throws when the inbox is not a directory of the perch
  // itself (a link is never followed).
  static std::optional<Inbox> open(const Perch& perch);

  // Whether a message file waits, or a claim that may have to be taken over.
  bool has_messages() const;

  // Claims the oldest message files that no running hook holds within the lease (a claim of a
  // holder that is gone, or past its lease, is taken over), as many as one check hands out
  // (kHandoutMessages, kHandoutBytes), and returns them oldest first. A file that cannot be
  // claimed or read (not a regular file, too large) is reported through `warn` and left where it
  // was; the others are claimed all the same.
  std::vector<InboxFile> claim(const ProcessIdentity& holder, std::int64_t lease_now,
                               const std::function<void(std::string_view)>& warn);

  // The message was handed over: its file goes.
  void remove(const InboxFile& file);
  // The message was not handed over: its file gets its own name back.
  void release(const InboxFile& file);

 private:
  Inbox(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  std::vector<std::string> names() const;

  UniqueFd fd_;
  std::filesystem::path path_;
};

// Splits a file's content into sender and body.
Message parse_inbox_message(std::string_view content);

}  // namespace vek
