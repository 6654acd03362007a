// One directory's entries, read as a stream: the stream and the descriptor it reads are closed
// together when the listing goes, whichever way the reader leaves.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "common/unique_fd.hpp"

namespace common {

class DirectoryListing {
 public:
  // Reads the directory `fd` is open on, taking the descriptor over (its position is the
  // stream's from now on: pass a descriptor of the listing's own where the caller goes on using
  // one). Not open when the stream cannot be made; error() says why.
  explicit DirectoryListing(UniqueFd fd) noexcept {
    if (!fd) {
      error_ = EBADF;
      return;
    }
    stream_.reset(::fdopendir(fd.get()));
    if (stream_) {
      fd.release();
    } else {
      error_ = errno;
    }
  }
  // Opens the directory at `path`.
  explicit DirectoryListing(const char* path) noexcept : stream_(::opendir(path)) {
    if (!stream_) error_ = errno;
  }

  bool is_open() const noexcept { return stream_ != nullptr; }
  explicit operator bool() const noexcept { return is_open(); }
  // The descriptor the stream reads; -1 when not open.
  int fd() const noexcept { return stream_ ? ::dirfd(stream_.get()) : -1; }

  // The next entry other than "." and "..", or nullptr once the entries are done or a read
  // failed (error() then says why). Valid until the next call.
  const dirent* next() noexcept {
    if (!stream_) return nullptr;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream_.get());
      if (entry == nullptr) {
        error_ = errno;
        return nullptr;
      }
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      return entry;
    }
  }

  // Where the listing stands (0 at its start), for seek() in a later listing of the same
  // directory: a cookie of the file system's, such as a name hash, that later listings take.
  long position() const noexcept { return stream_ ? ::telldir(stream_.get()) : 0; }
  void seek(long position) noexcept {
    if (stream_) ::seekdir(stream_.get(), position);
  }

  // The errno of the last failure, to open or to read; 0 when there was none.
  int error() const noexcept { return error_; }

 private:
  struct Closer {
    void operator()(DIR* stream) const noexcept { ::closedir(stream); }
  };
  std::unique_ptr<DIR, Closer> stream_;
  int error_ = 0;
};

}  // namespace common
