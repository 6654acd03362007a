#include "vek/reply.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>
#include "common/xml_text.hpp"

namespace vek {

std::string utc_timestamp(std::int64_t seconds) {
  // Years 0 to 9999 by hand: gmtime and strftime would first read the local time zone
  // (/etc/localtime), which a UTC time has no use for.
  constexpr std::int64_t kYear0 = -62167219200;          // 0000-01-01T00:00:00Z
  constexpr std::int64_t kAfterYear9999 = 253402300800;  // 10000-01-01T00:00:00Z
  if (seconds >= kYear0 && seconds < kAfterYear9999) {
    using namespace std::chrono;
    const sys_seconds time{std::chrono::seconds{seconds}};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
  }
  const auto time = static_cast<std::time_t>(seconds);
  std::tm fields{};
  char text[32];
  if (::gmtime_r(&time, &fields) == nullptr || fields.tm_year + 1900 > 9999 ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

namespace {

using common::XmlPlace;

std::string message_element(const Message& message) {
  return "<message from=\"" + common::xml_escaped(message.sender, XmlPlace::kAttribute) +
         "\" time=\"" +
         (message.time_as_stored.empty()
              ? utc_timestamp(message.sent_at)
              : common::xml_escaped(message.time_as_stored, XmlPlace::kAttribute)) +
         "\">" + common::xml_escaped(message.body, XmlPlace::kContent) + "</message>\n";
}

// What one byte of the element takes in a JSON string as hook_reply writes it (UTF-8 as is).
std::size_t json_width(unsigned char c) {
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
    return 2;
  return c < 0x20 ? 6 : 1;
}

}  // namespace

std::string messages_element(const std::vector<Message>& messages) {
  std::string element = "<vek_messages>\n";
  for (const Message& message : messages)
    element += message_element(message);
  element += "</vek_messages>";
  return element;
}

std::size_t reply_bytes(const Message& message) {
  std::size_t bytes = 0;
  for (const char c : message_element(message))
    bytes += json_width(static_cast<unsigned char>(c));
  return bytes;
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
