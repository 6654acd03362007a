#include "reply.hpp"

#include <ctime>
#include <nlohmann/json.hpp>

namespace vek {

std::string xml_escaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string utc_timestamp(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm fields{};
  char text[32];
  if (::gmtime_r(&time, &fields) == nullptr || fields.tm_year + 1900 > 9999 ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

std::string messages_element(const std::vector<Message>& messages) {
  std::string element = "<vek_messages>\n";
  for (const Message& message : messages) {
    element += "<message from=\"" + xml_escaped(message.sender) + "\" time=\"" +
               utc_timestamp(message.sent_at) + "\">" + xml_escaped(message.body) + "</message>\n";
  }
  element += "</vek_messages>";
  return element;
}

std::string hook_reply(std::string_view event_name, const std::vector<Message>& messages) {
  nlohmann::ordered_json output;
  output["hookEventName"] = std::string(event_name);
  output["additionalContext"] = messages_element(messages);
  nlohmann::ordered_json reply;
  reply["hookSpecificOutput"] = std::move(output);
  // Stored text that is not UTF-8 still makes valid JSON, with U+FFFD in its place.
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace vek
