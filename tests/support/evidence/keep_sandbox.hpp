// HOOK_CHAIN_KEEP_SANDBOX: when set (to anything but "0"), the sandbox home of each failed test
// is kept for the developer to look into, and its path is printed with the state at failure.
#pragma once

#include <string_view>

namespace hook_chain {

// The suite's paragraph of --help about the variables it reads itself.
inline constexpr std::string_view suite_environment_help =
    R"(Environment the suite reads besides the harness's own:
    HOOK_CHAIN_KEEP_SANDBOX
                       set to anything but 0: the sandbox home of each failed test is kept,
                       not removed, and its path is printed with the state at failure
                       (an interrupted run keeps them too, and names them)
    TMPDIR             where sandbox homes are made
)";

// The variable's meaning for a value as getenv returns it: null (unset) and "0" mean no.
bool keep_sandbox_requested(const char* value) noexcept;

// Whether this run keeps failed tests' homes; the suite's environment is read once, on the
// first call.
bool keep_failed_sandboxes() noexcept;

}  // namespace hook_chain
