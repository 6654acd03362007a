#include "support/stray_signals.hpp"

#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/system_error.hpp"

namespace support {

namespace {

// Taken by the harness as an interruption (SIGINT, SIGTERM, SIGHUP, SIGQUIT), ignored already
// (SIGPIPE), harmless by default (SIGCHLD, SIGCONT, SIGURG, SIGWINCH), or not to be caught.
bool left_as_it_is(int signal_number) {
  switch (signal_number) {
    case SIGINT:
    case SIGTERM:
    case SIGHUP:
    case SIGQUIT:
    case SIGPIPE:
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGKILL:
    case SIGSTOP:
      return true;
    default:
      return false;
  }
}

// Signals of a fault in the suite itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) are
// ignored too: the kernel delivers those it raises for a fault with their default action
// whatever the disposition, so only a product's kill() is ignored. abort() also ends the process
// when SIGABRT is ignored.
void ignore_stray(int signal_number) {
  struct sigaction current {};
  if (::sigaction(signal_number, nullptr, &current) != 0) {
    if (errno == EINVAL) return;  // one the C library keeps for itself
    common::throw_errno(
        [&] { return "reading the disposition of signal " + std::to_string(signal_number); });
  }
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(signal_number, &ignore, nullptr) != 0) {
    common::throw_errno([&] { return "ignoring signal " + std::to_string(signal_number); });
  }
}

}  // namespace

void keep_products_from_reaching_the_suite() {
  for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
    if (signal_number > SIGSYS && signal_number < SIGRTMIN) continue;  // the C library's own
    if (!left_as_it_is(signal_number)) ignore_stray(signal_number);
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    throw std::system_error(errno, std::system_category(), "making the suite not dumpable");
  }
}

}  // namespace support
