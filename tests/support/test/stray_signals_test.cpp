// The suite as products find it: deaf to their stray signals, closed to them through /proc, and
// every product started with the signals as a fresh process has them.
#include "support/stray_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/child_process.hpp"

namespace support {
namespace {

// The fault: SIGUSR1, SIGALRM, SIGUSR2, SIGPROF or SIGXFSZ from a product ended the suite without
// a summary and SIGTSTP stopped it; a product could write into its report through /proc/PPID/fd/1.
TEST(StraySignals, EndOrStopTheSuiteNoMoreAndReachNoProduct) {
  keep_products_from_reaching_the_suite();
  for (const int signal_number :
       {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXFSZ, SIGXCPU, SIGPOLL, SIGPWR, SIGSTKFLT,
        SIGTSTP, SIGTTIN, SIGTTOU, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(signal_number);
    // Delivered before kill() returns, since no thread blocks it: this process still runs.
    ASSERT_EQ(::kill(::getpid(), signal_number), 0);
  }
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);

  // A product starts with nothing ignored and nothing blocked.
  const common::child_process::Result status = common::child_process::run(
      {"/bin/grep", {"-E", "^Sig(Ign|Blk):", "/proc/self/status"}, {}, {}}, "",
      std::chrono::seconds(10));
  EXPECT_EQ(status.exit_code, 0) << status.stderr_bytes;
  EXPECT_EQ(status.stdout_bytes, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

}  // namespace
}  // namespace support
