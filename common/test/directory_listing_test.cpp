/*
 * Exercises posix::DirectoryListing through both of its ways in, a path and an adopted descriptor.
 * Each test fills a scratch directory with real files, drains the listing through next(), and then
 * asks error() and fd() what is left. Because next() gives null both at the end and for a listing
 * that failed, error() is what tells the two apart.
 */
#include "common/directory_listing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "scratch_directory.hpp"

namespace {

std::vector<std::string> names_in(posix::DirectoryListing& listing) {
  std::vector<std::string> names;
  while (const dirent* entry = listing.next())
    names.emplace_back(entry->d_name);
  // Directory order is unspecified, so the names are sorted before they can be compared with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Every entry once, "." and ".." left out, whether the listing opened a path or took over a
// descriptor; the descriptor is the stream's own and goes with it.
TEST(DirectoryListing, ListsEachEntryOnceWithoutTheDotEntries) {
  const test_support::ScratchDirectory scratch("directory_listing_test");
  file_io::write_whole_file(scratch.path() / "a", "");
  // This name and ".c" only begin with dots; a filter on the prefix instead of the whole name
  // would lose them.
  file_io::write_whole_file(scratch.path() / "..b", "");
  ASSERT_EQ(::mkdir((scratch.path() / ".c").c_str(), 0700), 0);
  const std::vector<std::string> expected = {"..b", ".c", "a"};

  posix::DirectoryListing by_path(scratch.path().c_str());
  ASSERT_TRUE(by_path);
  EXPECT_EQ(names_in(by_path), expected);
  EXPECT_EQ(by_path.error(), 0);
  EXPECT_EQ(by_path.next(), nullptr);

  int fd = -1;
  {
    posix::DirectoryListing adopted(
        posix::UniqueFd(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    ASSERT_TRUE(adopted);
    // The number is saved because the listing is gone when fcntl asks about it after the block.
    fd = adopted.fd();
    EXPECT_EQ(names_in(adopted), expected);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the listing left its descriptor open";
  EXPECT_EQ(errno, EBADF);
}

// What cannot be listed says why, and lists nothing.
TEST(DirectoryListing, SaysWhyWhenItCannotList) {
  const test_support::ScratchDirectory scratch("directory_listing_test");
  const std::filesystem::path file = scratch.path() / "file";
  file_io::write_whole_file(file, "");
  struct Case {
    const char* name;
    posix::DirectoryListing listing;
    int error;
  };
  // Opening the regular file as a descriptor succeeds, so there ENOTDIR has to come from the
  // listing itself.
  Case cases[] = {
      {"missing path", posix::DirectoryListing((scratch.path() / "none").c_str()), ENOENT},
      {"regular file", posix::DirectoryListing(file.c_str()), ENOTDIR},
      {"descriptor of a file",
       posix::DirectoryListing(posix::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC))),
       ENOTDIR},
      {"no descriptor", posix::DirectoryListing(posix::UniqueFd()), EBADF},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.listing);
    EXPECT_EQ(c.listing.error(), c.error);
    EXPECT_EQ(c.listing.next(), nullptr);
    EXPECT_EQ(c.listing.fd(), -1);
  }
}

}  // namespace
