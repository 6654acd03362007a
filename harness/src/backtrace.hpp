// Backtraces in failure reports, switched on for a run by the backtrace variable.
#pragma once

#include <string>
#include <typeinfo>

namespace harness {

// Read once at the start of a run; a Failure raised while it is on carries its stack.
void set_backtraces_enabled(bool enabled) noexcept;
bool backtraces_enabled() noexcept;

// "std::runtime_error" rather than the mangled "St13runtime_error".
std::string readable_type_name(const std::type_info& type);

}  // namespace harness
