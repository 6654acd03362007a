// Reads hook-check's reply back: the JSON envelope and the messages inside <vek_messages>.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vek_test {

struct ShownMessage {
  std::string from;
  std::string time;
  std::string body;
  bool operator==(const ShownMessage&) const = default;
};

struct Reply {
  std::string event_name;
  std::string context;  // additionalContext as sent
  std::vector<ShownMessage> messages;
};

// Throws std::runtime_error naming what is malformed: not one JSON object, no envelope, or a
// context that is not exactly one <vek_messages> element of <message> children.
Reply read_reply(std::string_view stdout_text);

std::string xml_unescaped(std::string_view text);

}  // namespace vek_test
