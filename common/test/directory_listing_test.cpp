/*
 * Exercises common::DirectoryListing on scratch directories made afresh for each test. One test
 * drains a listing opened by path and another built on an already open descriptor, expects the
 * same names from both, then probes the descriptor number once its listing is destroyed. The other
 * builds listings that cannot work and expects a stored errno value, no entries and no descriptor.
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
#include "common/testing/scratch_directory.hpp"

namespace {

// Drains the listing, so it yields nothing more afterwards. Sorting matters because directory
// order is unspecified and callers compare with a fixed vector.
std::vector<std::string> names_in(common::DirectoryListing& listing) {
  std::vector<std::string> names;
  while (const dirent* entry = listing.next())
    names.emplace_back(entry->d_name);
  std::sort(names.begin(), names.end());
  return names;
}

// Every entry once, "." and ".." left out, whether the listing opened a path or took over a
// descriptor; the descriptor is the stream's own and goes with it.
TEST(DirectoryListing, ListsEachEntryOnceWithoutTheDotEntries) {
  const common::testing::ScratchDirectory scratch("directory_listing_test");
  common::write_whole_file(scratch.path() / "a", "");
  // A name that merely begins with dots must survive the filter, as must ".c" below.
  common::write_whole_file(scratch.path() / "..b", "");
  ASSERT_EQ(::mkdir((scratch.path() / ".c").c_str(), 0700), 0);
  const std::vector<std::string> expected = {"..b", ".c", "a"};

  common::DirectoryListing by_path(scratch.path().c_str());
  ASSERT_TRUE(by_path);
  EXPECT_EQ(names_in(by_path), expected);
  // next() returns null both at the end and on failure; error() tells them apart.
  EXPECT_EQ(by_path.error(), 0);
  EXPECT_EQ(by_path.next(), nullptr);

  int fd = -1;
  {
    common::DirectoryListing adopted(
        common::UniqueFd(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    ASSERT_TRUE(adopted);
    fd = adopted.fd();
    EXPECT_EQ(names_in(adopted), expected);
  }
  // Nothing may open a descriptor between the block's end and this probe, since the freed number
  // could be reused.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the listing left its descriptor open";
  EXPECT_EQ(errno, EBADF);
}

// What cannot be listed says why, and lists nothing.
TEST(DirectoryListing, SaysWhyWhenItCannotList) {
  const common::testing::ScratchDirectory scratch("directory_listing_test");
  const std::filesystem::path file = scratch.path() / "file";
  common::write_whole_file(file, "");
  struct Case {
    const char* name;
    common::DirectoryListing listing;
    int error;
  };
  Case cases[] = {
      {"missing path", common::DirectoryListing((scratch.path() / "none").c_str()), ENOENT},
      {"regular file", common::DirectoryListing(file.c_str()), ENOTDIR},
      {"descriptor of a file",
       common::DirectoryListing(common::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC))),
       ENOTDIR},
      {"no descriptor", common::DirectoryListing(common::UniqueFd()), EBADF},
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
