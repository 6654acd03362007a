// Signals blocked in the calling thread for a scope, and the mask it found restored at the scope's
// end. A thread started inside the scope starts with them blocked: that is how a thread is made
// that none of them is ever delivered to.
#pragma once

#include <signal.h>

#include <system_error>

namespace common {

class BlockedSignals {
 public:
  // `what` says what they are blocked for, in the error should the mask not change.
  BlockedSignals(const sigset_t& signals, const char* what) {
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &signals, &previous_); error != 0) {
      throw std::system_error(error, std::system_category(), what);
    }
  }
  // Restoring a mask this thread read itself cannot fail.
  ~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace common
