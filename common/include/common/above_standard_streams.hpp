// Keeps a descriptor of one's own off 0-2: should a program run with a standard stream closed, a
// pipe it makes could take that number, be written to as output, or, dup2'd onto itself in a
// child, stay close-on-exec there.
#pragma once

#include <fcntl.h>

#include <utility>

#include "common/unique_fd.hpp"

namespace common {

// `fd` itself when it is above 0-2 or not open (so errno still tells why the call that made it
// failed); else a close-on-exec duplicate above them, `fd` closed. On failure the result is not
// open and errno says why.
inline UniqueFd above_standard_streams(UniqueFd fd) noexcept {
  if (fd.get() > 2 || !fd.is_open()) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

}  // namespace common
