/*
 * Builds a child's environment as "NAME=value" strings: the base entries that are neither
 * overridden nor removed, in their order, followed by the overrides.
 */
#include "common/child_environment.hpp"

#include <algorithm>
#include <string_view>

namespace common::child_process {

std::vector<std::string> child_environment(const char* const* base,
                                           const EnvironmentOverrides& overrides,
                                           const std::vector<std::string>& removed) {
  const auto dropped = [&](std::string_view name) {
    return std::any_of(overrides.begin(), overrides.end(),
                       [&](const auto& entry) { return entry.first == name; }) ||
           std::find(removed.begin(), removed.end(), name) != removed.end();
  };
  std::vector<std::string> entries;
  for (const char* const* entry = base; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // An entry without '=' counts as all name, since substr then takes the whole text.
    if (!dropped(text.substr(0, text.find('=')))) entries.emplace_back(text);
  }
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    // The last override of a name wins: A=1, B=2, A=3 yields B=2, A=3. `removed` is not consulted
    // here, so a name in both lists is still set.
    const bool set_again_later =
        std::any_of(std::next(it), overrides.end(),
                    [&](const auto& later) { return later.first == it->first; });
    if (!set_again_later) entries.push_back(it->first + "=" + it->second);
  }
  return entries;
}

}  // namespace common::child_process
