// The environment handed to one child: the parent's own, with named variables set on top or
// removed. Built per child, so the parent's environment never changes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace common::child_process {

using EnvironmentOverrides = std::vector<std::pair<std::string, std::string>>;

// `base` is a null-terminated array of NAME=VALUE entries (as `environ`). Every entry whose name
// is overridden or removed is dropped, duplicates included, so the child sees each overridden
// name exactly once, with the last value given for it; a name both removed and set is set.
std::vector<std::string> child_environment(const char* const* base,
                                           const EnvironmentOverrides& overrides,
                                           const std::vector<std::string>& removed = {});

}  // namespace common::child_process
