#pragma once

#include <optional>

#include "vek/hook_input.hpp"
#include "vek/layout.hpp"

namespace vek {

// The perch of the agent that owns the hook's session; nothing (after reporting why) when no
// agent does.
std::optional<Perch> session_perch(const HookInput& input);

}  // namespace vek
