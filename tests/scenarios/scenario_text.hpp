// Text rules the scenarios apply to what the product leaves behind.
#pragma once

#include <string_view>

namespace scenarios {

// Fixed report texts: checks with no text of their own print these conditions exactly, in the
// words of the scenarios, not in those of the C++ that tests them.
inline constexpr std::string_view idle_ready_exists = "perch.join(\".idle-ready\").exists()";
inline constexpr std::string_view idle_ready_absent = "!perch.join(\".idle-ready\").exists()";
inline constexpr std::string_view has_messages_absent = "!perch.join(\".has-messages\").exists()";

// Whether `needle` occurs in `text`: exact, case-sensitive, anywhere.
inline bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// `text` without the characters of the Unicode White_Space property at either end. Bytes that do
// not decode as UTF-8 count as content, not as whitespace.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace scenarios
