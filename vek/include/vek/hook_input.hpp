// What the agent host hands a hook on standard input: a JSON object with "session_id" and,
// optionally, "hook_event_name". VEK_SESSION_ID stands in for a missing session id.
#pragma once

#include <chrono>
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

// How long a host may take to hand over its input. The input ends at end of file or with its
// first whole JSON object, whichever comes first, so a host that keeps the pipe open after
// writing costs nothing; one that writes nothing whole holds the hook this long at most.
inline constexpr std::chrono::seconds kHookInputDeadline{5};

// Reads (at most 16 MiB, within kHookInputDeadline) and parses standard input with the
// environment's fallback.
HookInput read_hook_input();

}  // namespace vek
