// The system's own description of an errno value, as failures carry it.
#pragma once

#include <string>
#include <system_error>

namespace hook_chain {

inline std::string system_error_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

}  // namespace hook_chain
