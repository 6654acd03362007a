// Every problem vek reports is one line "vek: ..." on standard error.
#pragma once

#include <string>
#include <string_view>

namespace vek {

void report(std::string_view problem);

// Text from outside (names, session ids) shown in a report as a JSON string, so that it can
// neither break the line nor hide what it is.
std::string json_quoted(std::string_view text);

}  // namespace vek
