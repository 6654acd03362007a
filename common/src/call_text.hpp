// A trapped call as a reader sees it: "openat(AT_FDCWD, "/h/.kiv/x", O_WRONLY|O_CREAT, 0644)",
// with descriptors followed by where they lead ("3 </h/.kiv/spool.db>") and paths read from the
// stopped process's memory and escaped.
#pragma once

#include <linux/seccomp.h>
#include <sys/types.h>

#include <string>

#include "common/syscall_filter.hpp"

namespace common::syscall_trap {

std::string call_text(const TrappedCall& call, pid_t pid, const seccomp_data& data);

}  // namespace common::syscall_trap
