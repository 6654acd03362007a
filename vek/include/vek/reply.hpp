// The JSON reply hook-check prints for the agent host:
//   {"hookSpecificOutput":{"hookEventName":EVENT,"additionalContext":TEXT}}
// where TEXT is one <vek_messages> element holding a <message from=".." time=".."> per message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vek/message.hpp"

namespace vek {

// Unix seconds as "YYYY-MM-DDTHH:MM:SSZ" (plain digits when out of the calendar's range).
std::string utc_timestamp(std::int64_t seconds);

std::string messages_element(const std::vector<Message>& messages);

// The bytes `message` adds to the whole reply, after XML and then JSON escaping (which widen
// text up to six times): what the hand-out bounds count.
std::size_t reply_bytes(const Message& message);

// The whole reply with its closing line feed.
std::string hook_reply(std::string_view event_name, const std::vector<Message>& messages);

}  // namespace vek
