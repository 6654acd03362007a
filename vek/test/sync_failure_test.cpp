// A delivery whose syncs fail never reports "nothing was stored" for a message a check then shows
// (a phantom): it either stored nothing, or says that it may have stored it, with a status of its
// own.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "drain_checks.hpp"
#include "fault_commands.hpp"
#include "spool_rows.hpp"
#include "temp_home.hpp"

namespace vek_test {
namespace {

constexpr int kMaybeStored = 3;

TEST(SyncFailure, DeliveryReportedAsFailedIsNeverShownAsAPhantom) {
  for (const int error : {EIO, ENOSPC, EINTR}) {
    for (const bool spool_exists : {false, true}) {
      SCOPED_TRACE(std::string("errno ") + std::to_string(error) +
                   (spool_exists ? ", spool exists" : ", first message"));
      const TempHome home;
      const auto perch = home.register_agent("sync-agent", "s-sync");
      std::multiset<std::string> expected;
      if (spool_exists) {
        ASSERT_EQ(run(home.vek({"deliver", "sync-agent", "bob"}), "before").exit_code, 0);
        expected.insert("before");
      }

      const Result failed = run(
          with_failing_calls(home.vek({"deliver", "sync-agent", "bob"}), "syncs", error), "unsure");
      ASSERT_NE(failed.exit_code, 0) << "a delivery whose syncs all failed claimed success";
      ASSERT_TRUE(failed.exit_code == 1 || failed.exit_code == kMaybeStored)
          << failed.exit_code << ": " << failed.stderr_bytes;
      const std::string promise =
          failed.exit_code == 1 ? "nothing was stored" : "may have been stored";
      EXPECT_NE(failed.stderr_bytes.find(promise), std::string::npos) << failed.stderr_bytes;

      const std::multiset<std::string> shown = check_until_nothing_shown(home, "s-sync", 3);
      if (failed.exit_code == 1) {
        EXPECT_EQ(shown, expected) << "reported as not stored, yet shown";
      } else {
        std::multiset<std::string> with_it = expected;
        with_it.insert("unsure");
        EXPECT_TRUE(shown == expected || shown == with_it);
      }
    }
  }
}

}  // namespace
}  // namespace vek_test
