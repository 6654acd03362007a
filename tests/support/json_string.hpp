// JSON string literals, escaped exactly as the agent record and the hook input need them.
#pragma once

#include <string>
#include <string_view>

namespace support {

// Quotation marks around `text`; inside, '"' and '\' get a backslash, U+0008/9/A/C/D become
// \b \t \n \f \r, other bytes below 0x20 become \u00xx (lower-case hex), and every other byte
// (the slash, DEL, anything non-ASCII, even invalid UTF-8) is copied unchanged.
std::string json_string(std::string_view text);

}  // namespace support
