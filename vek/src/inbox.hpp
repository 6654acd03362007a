// An agent's inbox: one message per file, named "<nanoseconds>-<tag>.msg", holding
// "__REPLY_TO__:<sender>\n" and then the body.
#pragma once

#include <filesystem>
#include <vector>

#include "message.hpp"

namespace vek {

struct InboxFile {
  std::filesystem::path path;
  Message message;
};

// Whether at least one message file waits; a missing inbox holds none.
bool inbox_has_messages(const std::filesystem::path& inbox);

// Every message file, oldest first.
std::vector<InboxFile> read_inbox(const std::filesystem::path& inbox);

// Splits a file's content into sender and body.
Message parse_inbox_message(std::string_view content);

}  // namespace vek
