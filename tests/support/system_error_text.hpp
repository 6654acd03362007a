// The system's own description of an errno value, as failures carry it.
#pragma once

#include <string>

#include "common/system_error.hpp"

namespace hook_chain {

inline std::string system_error_text(int error) {
  return posix::error_text(error);
}

}  // namespace hook_chain
