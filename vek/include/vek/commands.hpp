// The subcommands; each returns the process's exit status.
#pragma once

#include <string_view>

namespace vek {

// Stores the message on standard input for `recipient`. 0, or 1 after one "vek: ..." line.
int deliver(std::string_view recipient, std::string_view sender);

// Hook commands always return 0: a failing hook would disrupt the agent host.
int hook_check();
int hook_idle();

}  // namespace vek
