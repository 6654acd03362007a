// HOOK_CHAIN_KEEP_SANDBOX: when set (to anything but "0"), the sandbox home of each failed test
// is kept for the developer to look into, and its path is printed with the state at failure.
#pragma once

namespace support {

// The variable's meaning for a value as getenv returns it: null (unset) and "0" mean no.
bool keep_sandbox_requested(const char* value) noexcept;

// Whether this run keeps failed tests' homes; the suite's environment is read once, on the
// first call.
bool keep_failed_sandboxes() noexcept;

}  // namespace support
