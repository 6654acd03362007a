// Compiled with the source tree mapped to "." (harness/test/CMakeLists.txt), as a Debian build
// maps it, so that this file's positions read "./harness/test/dot_prefixed_failure.cpp".
#include "harness/check.hpp"

void fails_in_a_dot_prefixed_file() {
  harness::check_that(false, "failed in a file built with the tree mapped to .");
}
