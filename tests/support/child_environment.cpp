/*
 * Builds a child's environment in two passes: first the inherited entries whose name has no
 * override, then the overrides in their given order.
 */
#include "child_environment.hpp"

#include <algorithm>
#include <string_view>

namespace hook_chain {

std::vector<std::string> child_environment(const char* const* base,
                                           const EnvironmentOverrides& overrides) {
  const auto overridden = [&](std::string_view name) {
    return std::any_of(overrides.begin(), overrides.end(),
                       [&](const auto& entry) { return entry.first == name; });
  };
  std::vector<std::string> entries;
  for (const char* const* entry = base; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // Without a '=', find returns npos and the whole entry is taken as the name.
    if (!overridden(text.substr(0, text.find('=')))) entries.emplace_back(text);
  }
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    // Only the last pair for a name is written: A=1, B=2, A=3 gives B=2, A=3.
    const bool set_again_later =
        std::any_of(std::next(it), overrides.end(),
                    [&](const auto& later) { return later.first == it->first; });
    if (!set_again_later) entries.push_back(it->first + "=" + it->second);
  }
  return entries;
}

}  // namespace hook_chain
