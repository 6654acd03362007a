// Agent names become directory names under vekery, so only a single plain path component
// is accepted: nothing that could climb out of vekery or hide among its dot-files.
#pragma once

#include <string_view>

namespace vek {

bool is_plain_agent_name(std::string_view name);

}  // namespace vek
