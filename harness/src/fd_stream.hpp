// An output stream buffer over a file descriptor that remembers why a write failed.
//
// The report goes to fd 1 through this rather than through std::cout, whose buffer the output
// capture replaces.
#pragma once

#include <array>
#include <ostream>
#include <streambuf>
#include <string>
#include <system_error>

namespace harness {

class FdStreamBuf final : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd);
  ~FdStreamBuf() override;  // writes what is left; a failure there stays in error()
  FdStreamBuf(const FdStreamBuf&) = delete;
  FdStreamBuf& operator=(const FdStreamBuf&) = delete;

  // The first failed write's error; empty while every write has succeeded.
  const std::error_code& error() const noexcept { return error_; }

 protected:
  int_type overflow(int_type character) override;
  std::streamsize xsputn(const char_type* text, std::streamsize count) override;
  int sync() override;

 private:
  bool write_all(const char* data, std::size_t size);
  bool drain();

  int fd_;
  std::array<char, 8192> buffer_{};
  std::error_code error_;
};

// What to tell the user when `stream` has gone bad: the system's description where the stream
// is an FdStreamBuf that recorded one.
std::string describe_stream_failure(const std::ostream& stream);

}  // namespace harness
