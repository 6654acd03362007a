// The suite's closing paragraphs of --help: the vek it runs and the variables it reads itself.
#pragma once

#include <string>

namespace hook_chain {

// Goes before the names of the variables the harness reads for the suite: HOOK_CHAIN_TEST_THREADS,
// HOOK_CHAIN_NOCAPTURE, HOOK_CHAIN_BOOTSTRAP, HOOK_CHAIN_BACKTRACE.
inline constexpr const char* suite_variable_prefix = "HOOK_CHAIN_";

// Names the product path of this program, so a user can see which vek a green run was against.
std::string suite_help();

}  // namespace hook_chain
