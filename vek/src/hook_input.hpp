// What the agent host hands a hook on standard input: a JSON object with "session_id" and,
// optionally, "hook_event_name". VEK_SESSION_ID stands in for a missing session id.
#pragma once

#include <string>
#include <string_view>

namespace vek {

// The event named in the reply when the input names none.
inline constexpr std::string_view kDefaultHookEvent = "UserPromptSubmit";

struct HookInput {
  std::string session_id;
  std::string event_name;
};

// Throws std::runtime_error with a one-line reason when the input is unusable.
HookInput parse_hook_input(std::string_view text, const char* session_from_environment);

// Reads and parses standard input with the environment's fallback.
HookInput read_hook_input();

}  // namespace vek
