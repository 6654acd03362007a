/*
 * Turns errno values into text or into std::system_error exceptions of the system category.
 */
#include "common/system_error.hpp"

namespace common {

std::string error_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

std::system_error system_error(int error, std::string_view what) {
  return std::system_error(error, std::system_category(), std::string(what));
}

void throw_error(int error, std::string_view what) {
  throw system_error(error, what);
}

void throw_errno(std::string_view what) {
  // Saved first, since building the exception allocates and may change errno.
  const int error = errno;
  throw system_error(error, what);
}

}  // namespace common
