// Failures of system calls, carrying the system's own description (strerror's text). errno is
// read first, before a message is built: building one allocates, which may change errno.
#pragma once

#include <cerrno>
#include <concepts>
#include <string>
#include <string_view>
#include <system_error>

namespace common {

// The system's description of an errno value: "No such file or directory".
std::string error_text(int error);

// what() reads "WHAT: DESCRIPTION".
std::system_error system_error(int error, std::string_view what);

// For calls that return their error (posix_spawn and its helpers).
[[noreturn]] void throw_error(int error, std::string_view what);

// For calls that report through errno; call it straight after the failing call.
[[noreturn]] void throw_errno(std::string_view what);

// The same, for a message that has to be built: `describe` runs after errno was saved.
template <typename Describe>
requires std::invocable<Describe&>
[[noreturn]] void throw_errno(Describe&& describe) {
  const int error = errno;
  throw system_error(error, describe());
}

}  // namespace common
