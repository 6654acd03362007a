// An owned descriptor never gets in the way of the error of the call it guarded.
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

// A number above every descriptor the process holds: closing it fails with EBADF.
int unused_descriptor() {
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(probe, 0);
  ::close(probe);
  return probe + 1000;
}

// The fault: a failed call's errno was read after the handles on the way out had been released,
// and a close that failed there (EBADF, EIO on some file systems) replaced it.
TEST(UniqueFd, ReleasingAHandleLeavesErrnoAsTheFailedCallLeftIt) {
  const int bogus = unused_descriptor();
  {
    const common::UniqueFd handle(bogus);
    errno = ENOENT;
  }
  EXPECT_EQ(errno, ENOENT);

  common::UniqueFd reassigned(unused_descriptor());
  errno = ENOTDIR;
  reassigned.reset();
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(reassigned.is_open());
}

}  // namespace
