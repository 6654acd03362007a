// The suite's memory against a product that floods 100 MB on each stream: one failing test that
// quotes the flood, run through the harness, for `/usr/bin/time -v flood_memory > /dev/null`
// (exit status 101). Not a test of its own: the figure is measured, docs/performance.md keeps it.
#include <array>

#include "harness/check.hpp"
#include "harness/run.hpp"
#include "harness/test.hpp"
#include "support/files.hpp"
#include "support/product.hpp"
#include "support/sandbox.hpp"
#include "support/suite_help.hpp"

namespace {

void flood_is_quoted_and_recorded() {
  const support::SandboxHome home = support::setup_sandbox_home();
  support::write_file(home.path() / ".fake-product-mode", "flood 100000000");
  const support::CapturedRun run = support::run_hook_check(home.path(), "flood");
  harness::check_that(run.stdout.empty(),
                      "hook-check should print nothing, got: " + support::quoted_stdout(run));
}

constexpr std::array registry = {
    harness::TestDescriptor{.name = "flood_is_quoted_and_recorded",
                            .run = flood_is_quoted_and_recorded},
};

}  // namespace

int main() {
  harness::run_tests(registry, support::suite_variable_prefix);
  return 0;
}
