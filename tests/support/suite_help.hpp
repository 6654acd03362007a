// What the suite says of itself beside the harness's report: the closing paragraphs of --help
// (its version, the vek it runs, every variable it reads) and the line naming the vek before a
// run.
#pragma once

#include <ostream>
#include <string>

namespace support {

// Goes before the names of the variables the harness reads for the suite: HOOK_CHAIN_TEST_THREADS,
// HOOK_CHAIN_NOCAPTURE, HOOK_CHAIN_BOOTSTRAP, HOOK_CHAIN_BACKTRACE.
inline constexpr const char* suite_variable_prefix = "HOOK_CHAIN_";

// Names the version and the vek this program runs, so a user can see which vek a green run was
// against, and lists the environment.
std::string suite_help();

// For harness::run_tests' before_run: writes "hook_chain runs the vek at PATH (REASON)" on `err`.
// A vek named by HOOK_CHAIN_VEK that is not an executable regular file (or a name that cannot be
// used) is one "error: " line instead, and false: the run fails before any test starts. The
// built-in vek is not looked at: a missing one fails each test at its first run.
bool name_the_vek(std::ostream& err);

}  // namespace support
