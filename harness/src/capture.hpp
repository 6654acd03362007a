// Per-test capture of std::cout, std::cerr and std::clog.
//
// A stream buffer installed once on each of the three streams routes every write by a
// thread-local pointer: into the buffer of the test running on the writing thread, or, on a thread
// that runs no test (or while capture is off), on to the stream's original buffer.
//
// Not captured: C stdio (printf, puts, fprintf(stderr, ...)), write(2) on fds 1 and 2, output of
// child processes, and writes from threads that a test starts itself; these reach the console.
#pragma once

#include <string>

namespace harness {

// Idempotent and thread-safe; the routing stays in place until the process ends.
void install_output_capture();

// While alive, what this thread writes to the standard streams is appended to `sink`.
class CaptureScope {
 public:
  explicit CaptureScope(std::string& sink) noexcept;
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  std::string* previous_;
};

// Appends to the calling thread's capture buffer, if it has one; returns false otherwise.
bool append_to_current_capture(std::string_view text);

}  // namespace harness
