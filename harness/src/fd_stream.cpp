/*
 * Buffers output in a fixed array and sends it to a descriptor with write(). Overflow, bulk writes
 * and sync all pass through write_all(), which records the first error and refuses everything
 * after it, so the cause can still be described once the stream has gone bad.
 */
#include "fd_stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harness {

FdStreamBuf::FdStreamBuf(int fd) : fd_(fd) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

FdStreamBuf::~FdStreamBuf() {
  drain();
}

bool FdStreamBuf::write_all(const char* data, std::size_t size) {
  if (error_) return false;
  while (size > 0) {
    // The system may take only part: if 5000 of 8192 bytes go out, the next pass sends the
    // remaining 3192.
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      error_ = std::error_code(errno, std::system_category());
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool FdStreamBuf::drain() {
  const bool written = write_all(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return written;
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type character) {
  if (!drain()) return traits_type::eof();
  // Called with eof there is no character to store, and not_eof(0) reports success.
  if (traits_type::eq_int_type(character, traits_type::eof())) return traits_type::not_eof(0);
  *pptr() = traits_type::to_char_type(character);
  pbump(1);
  return character;
}

std::streamsize FdStreamBuf::xsputn(const char_type* text, std::streamsize count) {
  const auto size = static_cast<std::size_t>(count);
  if (size <= static_cast<std::size_t>(epptr() - pptr())) {
    std::memcpy(pptr(), text, size);
    pbump(static_cast<int>(size));
    return count;
  }
  // Text too big for the free space goes straight to the descriptor, after the buffered bytes so
  // that order is kept.
  if (!drain() || !write_all(text, size)) return 0;
  return count;
}

int FdStreamBuf::sync() {
  return drain() ? 0 : -1;
}

std::string describe_stream_failure(const std::ostream& stream) {
  if (const auto* fd_buffer = dynamic_cast<const FdStreamBuf*>(stream.rdbuf())) {
    if (fd_buffer->error()) return fd_buffer->error().message();
  }
  return "the report stream refused a write";
}

}  // namespace harness
