#include "support/evidence/home_listing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/testing/scratch_directory.hpp"
#include "support/evidence/home_changes.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

// A stand-in for the tree walker, for these tests only: lstat every entry below `home`, never
// following a link.
HomeListing list_home(const fs::path& home, std::size_t limit = HomeListing::default_limit) {
  HomeListing listing(limit);
  for (const auto& item : fs::recursive_directory_iterator(home)) {
    struct stat status {};
    EXPECT_EQ(::lstat(item.path().c_str(), &status), 0) << item.path();
    HomeEntry entry;
    entry.path = item.path().lexically_relative(home).native();
    if (S_ISREG(status.st_mode)) {
      entry.type = FileType::regular;
      entry.size = static_cast<std::uint64_t>(status.st_size);
    } else if (S_ISDIR(status.st_mode)) {
      entry.type = FileType::directory;
    } else if (S_ISLNK(status.st_mode)) {
      entry.type = FileType::symlink;
      entry.link_target = fs::read_symlink(item.path()).native();
    } else if (S_ISFIFO(status.st_mode)) {
      entry.type = FileType::fifo;
    }
    listing.add(std::move(entry));
  }
  return listing;
}

class TempHome : public ::testing::Test {
 protected:
  void write(const fs::path& relative, const std::string& content) {
    fs::create_directories((home_ / relative).parent_path());
    std::ofstream(home_ / relative, std::ios::binary) << content;
  }
  const common::testing::ScratchDirectory scratch_{"home_listing_test"};
  const fs::path home_ = scratch_.path();
};

std::vector<std::string> paths_of(const HomeListing& listing) {
  std::vector<std::string> paths;
  for (const auto& entry : listing.entries())
    paths.push_back(entry.path);
  return paths;
}

TEST(HomeListing, KeepsADirectorysEntriesRightAfterIt) {
  HomeListing listing;
  for (const char* path : {"a.b", "a-c", "a/b", "a", "a/b/c", "b"}) {
    listing.add({path, FileType::regular, 0, ""});
  }
  EXPECT_EQ(paths_of(listing), (std::vector<std::string>{"a", "a/b", "a/b/c", "a-c", "a.b", "b"}));
}

// A product that leaves 10,000 entries costs a bounded listing; whatever order the walker finds
// them in, the first ones in path order are kept and the rest counted.
TEST(HomeListing, KeepsTheFirstEntriesInPathOrderAndCountsTheRest) {
  std::vector<std::string> paths;
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "flood/%05d", i);
    paths.push_back(name);
  }
  std::shuffle(paths.begin(), paths.end(), std::mt19937(7));
  HomeListing listing(100);
  for (const auto& path : paths)
    listing.add({path, FileType::regular, 1, ""});
  listing.add({"flood/00042", FileType::regular, 2, ""});  // seen twice: counted once

  EXPECT_EQ(listing.total(), 10000u);
  EXPECT_TRUE(listing.truncated());
  ASSERT_EQ(listing.kept_count(), 100u);
  EXPECT_EQ(listing.entries().front().path, "flood/00000");
  EXPECT_EQ(listing.entries().back().path, "flood/00099");
  EXPECT_EQ(listing.find("flood/00042")->size, 2u);

  const std::string text = render_listing(listing, "  ", 3);
  EXPECT_EQ(text,
            "  flood/00000 (file, 1 byte)\n"
            "  flood/00001 (file, 1 byte)\n"
            "  flood/00002 (file, 1 byte)\n"
            "  ... and 9997 more entries\n");
}

TEST(HomeListing, RendersAnEmptyHomeAsSuch) {
  EXPECT_EQ(render_listing(HomeListing{}, "    "), "    (no entries)\n");
}

// Names are product-made: one that is not UTF-8, holds a line feed that would start a fake
// report line, or an escape sequence, stays on its own line, readable and inert. A link shows
// its target and is never followed.
TEST_F(TempHome, RendersHostileNamesOnOneLineEachAndLinksByTarget) {
  write(".kiv/vekery/.session-cache", "test-session-msg-002 msg-agent\n");
  write(std::string("bad\xFFname"), "");
  write("two\n---- other stdout ----", "x");
  write("\x1b[2Jclear", "");
  fs::create_symlink("/etc", home_ / "out");
  fs::create_directory(home_ / "inside");
  fs::create_directory_symlink("../inside", home_ / ".kiv/up");
  ASSERT_EQ(::mkfifo((home_ / "pipe").c_str(), 0600), 0);

  EXPECT_EQ(render_listing(list_home(home_), "  "),
            "  \\x1b[2Jclear (file, 0 bytes)\n"
            "  .kiv (directory)\n"
            "  .kiv/up (link to ../inside)\n"
            "  .kiv/vekery (directory)\n"
            "  .kiv/vekery/.session-cache (file, 31 bytes)\n"
            "  bad\xEF\xBF\xBDname (file, 0 bytes)\n"
            "  inside (directory)\n"
            "  out (link to /etc)\n"
            "  pipe (FIFO)\n"
            "  two\\n---- other stdout ---- (file, 1 byte)\n");
}

// What a run did to the home, as the diff of the listings around it.
TEST_F(TempHome, ComparesListingsIntoAddedRemovedAndChanged) {
  write(".kiv/vekery/msg-agent/.has-messages", "");
  write(".kiv/vekery/msg-agent/spool.db", std::string(8192, 'x'));
  write(".kiv/vekery/msg-agent/info.json", "{}");
  write("becomes-directory", "abc");
  write("inbox/untouched.json", "same size");
  fs::create_symlink("a", home_ / "retargeted");
  const HomeListing before = list_home(home_);

  fs::remove(home_ / ".kiv/vekery/msg-agent/.has-messages");
  write(".kiv/vekery/msg-agent/spool.db", std::string(12288, 'y'));
  write(".kiv/vekery/.session-cache", std::string(52, 'c'));
  write("inbox/untouched.json", "SAME SIZE");  // same size: the listing cannot tell
  fs::remove(home_ / "becomes-directory");
  fs::create_directory(home_ / "becomes-directory");
  fs::remove(home_ / "retargeted");
  fs::create_symlink("/etc/passwd", home_ / "retargeted");
  fs::create_symlink("/", home_ / "out");

  const HomeChanges changes = compare_listings(before, list_home(home_));
  EXPECT_FALSE(changes.partial);
  EXPECT_EQ(render_changes(changes, "    "),
            "    added   .kiv/vekery/.session-cache (file, 52 bytes)\n"
            "    removed .kiv/vekery/msg-agent/.has-messages (file, 0 bytes)\n"
            "    changed .kiv/vekery/msg-agent/spool.db (file, 8192 -> 12288 bytes)\n"
            "    changed becomes-directory (file, 3 bytes -> directory)\n"
            "    added   out (link to /)\n"
            "    changed retargeted (link to a -> link to /etc/passwd)\n");
  EXPECT_EQ(render_changes(compare_listings(before, before), "    "), "    none\n");
}

TEST(HomeChanges, BoundsTheLinesAndSaysHowManyMore) {
  HomeListing after;
  for (int i = 0; i < 60; ++i)
    after.add({"f" + std::to_string(100 + i), FileType::regular, 0, ""});
  const std::string text = render_changes(compare_listings(HomeListing{}, after), "", 2);
  EXPECT_EQ(text,
            "added   f100 (file, 0 bytes)\n"
            "added   f101 (file, 0 bytes)\n"
            "... and 58 more changes\n");
}

// A listing cut at its bound does not know what lies past its last kept path; an entry there
// missing from the other listing is not reported as removed or added.
TEST(HomeChanges, ComparesCutListingsOnlyUpToWhatBothKept) {
  HomeListing before(3);
  HomeListing after(3);
  for (const char* path : {"a", "b", "c", "d", "e"})
    before.add({path, FileType::regular, 1, ""});
  for (const char* path : {"a", "c", "d", "e"})
    after.add({path, FileType::regular, 1, ""});
  after.add({"a", FileType::regular, 5, ""});

  const HomeChanges changes = compare_listings(before, after);
  EXPECT_TRUE(changes.partial);
  // before kept a, b, c; after kept a, c, d: only paths up to "c" are compared.
  EXPECT_EQ(render_changes(changes, ""),
            "changed a (file, 1 -> 5 bytes)\n"
            "removed b (file, 1 byte)\n"
            "(the home holds more entries than a listing keeps: changes past the kept ones are "
            "not shown)\n");
}

}  // namespace
}  // namespace support
