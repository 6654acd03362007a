// The suite's memory against a product that floods 100 MB on each stream: one failing test that
// quotes the flood, run through the harness, for `/usr/bin/time -v flood_memory > /dev/null`
// (exit status 101). Not a test of its own: the figure is measured, docs/performance.md keeps it.
#include <array>

#include "files.hpp"
#include "harness/check.hpp"
#include "harness/run.hpp"
#include "harness/test.hpp"
#include "product.hpp"
#include "sandbox.hpp"
#include "suite_help.hpp"

namespace {

void flood_is_quoted_and_recorded() {
  const hook_chain::SandboxHome home = hook_chain::setup_sandbox_home();
  hook_chain::write_file(home.path() / ".fake-product-mode", "flood 100000000");
  const hook_chain::CapturedRun run = hook_chain::run_hook_check(home.path(), "flood");
  harness::check_that(run.stdout.empty(),
                      "hook-check should print nothing, got: " + hook_chain::quoted_stdout(run));
}

constexpr std::array registry = {
    harness::TestDescriptor{.name = "flood_is_quoted_and_recorded",
                            .run = flood_is_quoted_and_recorded},
};

}  // namespace

int main() {
  harness::run_tests(registry, hook_chain::suite_variable_prefix);
  return 0;
}
