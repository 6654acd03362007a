// The runner with a product executable that does not exist.
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/product.hpp"
#include "support/product_path.hpp"
#include "support/sandbox.hpp"
#include "test_helpers.hpp"

namespace support {
namespace {

using testing::failure_message;

TEST(MissingProduct, EveryRunFailsWithItsStartFailureText) {
  const SandboxHome home = setup_sandbox_home();
  EXPECT_EQ(failure_message([&] { run_hook_check(home.path(), "s"); }),
            "failed to spawn hook-check: No such file or directory");
  EXPECT_EQ(failure_message([&] { run_hook_idle(home.path(), "s"); }),
            "failed to spawn hook-idle: No such file or directory");
  EXPECT_EQ(failure_message([&] { run_deliver(home.path(), "r", "s", "m\n"); }),
            "deliver failed: No such file or directory");
  // The settings still name it: the suite never checks the path before a run.
  EXPECT_EQ(read_file(home.path() / ".zizave/settings.json"),
            settings_text(product_executable_path().string()));
}

}  // namespace
}  // namespace support
