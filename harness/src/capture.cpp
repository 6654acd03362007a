/*
 * Swaps the buffers of std::cout, std::cerr and std::clog for ones that choose a destination at
 * each write. A CaptureScope points the thread's sink at a string and puts the earlier sink back
 * when it ends, so scopes nest and must end in reverse order on their own thread. With a sink set,
 * text is appended without a lock; without one, it goes to the original buffer under a mutex.
 * Streams are captured only after install_output_capture has run.
 */
#include "capture.hpp"

#include <iostream>
#include <mutex>
#include <streambuf>

namespace harness {
namespace {

thread_local std::string* current_sink = nullptr;

// Unbuffered, so it holds no per-stream put area that concurrent writers would share.
class RoutingBuffer final : public std::streambuf {
 public:
  explicit RoutingBuffer(std::streambuf* original) : original_(original) {}

 protected:
  std::streamsize xsputn(const char_type* text, std::streamsize count) override {
    if (std::string* sink = current_sink) {
      sink->append(text, static_cast<std::size_t>(count));
      return count;
    }
    const std::scoped_lock lock(passthrough_mutex_);
    return original_->sputn(text, count);
  }

  int_type overflow(int_type character) override {
    // An eof argument carries no character to write, so success is reported and nothing is stored.
    if (traits_type::eq_int_type(character, traits_type::eof())) return traits_type::not_eof(0);
    const char_type value = traits_type::to_char_type(character);
    return xsputn(&value, 1) == 1 ? character : traits_type::eof();
  }

  int sync() override {
    // A string sink needs no flush, so std::endl in a captured test leaves the console alone.
    if (current_sink != nullptr) return 0;
    const std::scoped_lock lock(passthrough_mutex_);
    return original_->pubsync();
  }

 private:
  std::streambuf* original_;
  std::mutex passthrough_mutex_;
};

// Puts the original buffers back when static objects are destroyed, before the final flush of
// the standard streams.
class InstalledCapture {
 public:
  InstalledCapture() : out_(std::cout.rdbuf()), err_(std::cerr.rdbuf()), log_(std::clog.rdbuf()) {
    std::cout.rdbuf(&out_);
    std::cerr.rdbuf(&err_);
    std::clog.rdbuf(&log_);
  }
  ~InstalledCapture() {
    std::cout.rdbuf(original_out_);
    std::cerr.rdbuf(original_err_);
    std::clog.rdbuf(original_log_);
  }
  InstalledCapture(const InstalledCapture&) = delete;
  InstalledCapture& operator=(const InstalledCapture&) = delete;

 private:
  // Initialized before the constructor body swaps the buffers; read any later, it would hold the
  // routing buffer and the destructor would restore nothing.
  std::streambuf* original_out_ = std::cout.rdbuf();
  std::streambuf* original_err_ = std::cerr.rdbuf();
  std::streambuf* original_log_ = std::clog.rdbuf();
  RoutingBuffer out_;
  RoutingBuffer err_;
  RoutingBuffer log_;
};

}  // namespace

void install_output_capture() {
  // A function-local static: constructed once, thread-safely, after the standard streams exist.
  static InstalledCapture installed;
}

// Keeps only the address of `sink`, so the string must outlive the scope.
CaptureScope::CaptureScope(std::string& sink) noexcept : previous_(current_sink) {
  current_sink = &sink;
}

CaptureScope::~CaptureScope() {
  current_sink = previous_;
}

bool append_to_current_capture(std::string_view text) {
  if (current_sink == nullptr) return false;
  current_sink->append(text);
  return true;
}

}  // namespace harness
