// The environment handed to one child: the suite's own, with named variables set on top. Built
// per child, so the suite's environment never changes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hook_chain {

using EnvironmentOverrides = std::vector<std::pair<std::string, std::string>>;

// `base` is a null-terminated array of NAME=VALUE entries (as `environ`). Every entry whose
// name is overridden is dropped, duplicates included, so the child sees each overridden name
// exactly once, with the last value given for it.
std::vector<std::string> child_environment(const char* const* base,
                                           const EnvironmentOverrides& overrides);

}  // namespace hook_chain
