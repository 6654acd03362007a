// Removal of homes a hostile product may leave: any depth, other file systems inside, and a walk
// that lists what is there without following anything.
#include "support/reading/home_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/unique_fd.hpp"
#include "support/evidence/home_survey.hpp"
#include "support/files.hpp"
#include "support/reading/tree_removal.hpp"
#include "support/sandbox.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

bool gone(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// A chain of `depth` directories named `name` below `root`, made with descriptors only, so it
// may go past PATH_MAX.
void make_chain(const fs::path& root, int depth, const std::string& name) {
  common::UniqueFd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at.is_open());
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(at.get(), name.c_str(), 0700), 0) << level;
    at = common::UniqueFd(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at.is_open()) << level;
  }
  const common::UniqueFd file(::openat(at.get(), "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.is_open());
}

// The soft limit under which exactly `spare` descriptor numbers are free: new descriptors take
// the lowest free number, and none may reach the limit.
rlim_t limit_with_spare_descriptors(rlim_t spare) {
  std::set<int> open;
  for (const auto& item : fs::directory_iterator("/proc/self/fd"))
    open.insert(std::stoi(item.path().filename().string()));
  rlim_t number = 0;
  for (rlim_t free = 0; free < spare; ++number)
    if (!open.contains(static_cast<int>(number))) ++free;
  return number;
}

// The soft limit on open descriptors, lowered for one scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &previous_); }

 private:
  rlimit previous_{};
};

TEST(TreeRemoval, DeepTreesAreListedAndRemovedWhateverTheDescriptorLimitAndPathLength) {
  constexpr rlim_t three_to_spare = 0;  // three descriptors free above the highest one open
  const struct {
    const char* name;
    int depth;
    std::string component;
    rlim_t descriptor_limit;
  } cases[] = {
      {"600 levels under a limit of 64 descriptors", 600, "d", 64},
      {"60 levels with three descriptors to spare", 60, "d", three_to_spare},
      {"3000 levels with three descriptors to spare", 3000, "d", three_to_spare},
      {"deeper than PATH_MAX", PATH_MAX / 100 + 10, std::string(100, 'x'), 64},
  };
  for (const auto& c : cases) {
    const SandboxHome scratch = setup_sandbox_home();
    const fs::path tree = scratch.path() / "tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
    make_chain(tree, c.depth, c.component);
    HomeSurvey survey;
    bool removed = false;
    {
      const DescriptorLimit limit(c.descriptor_limit == three_to_spare
                                      ? limit_with_spare_descriptors(3)
                                      : c.descriptor_limit);
      survey = survey_home(tree);
      removed = remove_tree(tree);
    }
    EXPECT_EQ(survey.listing.total(), static_cast<std::size_t>(c.depth) + 1) << c.name;
    EXPECT_EQ(survey.problems, std::vector<std::string>{}) << c.name;
    EXPECT_TRUE(removed) << c.name;
    EXPECT_TRUE(gone(tree)) << c.name;
  }
}

// Each directory is opened once on the way down and at most once more on the way up, however
// deep the chain: the walk never goes back to the root to find its place.
TEST(HomeTree, OpensEachDirectoryAtMostTwiceAtAnyDepth) {
  const SandboxHome scratch = setup_sandbox_home();
  const fs::path tree = scratch.path() / "tree";
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
  constexpr std::size_t depth = 3000;
  make_chain(tree, depth, "d");
  struct Counter final : home_tree::Visitor {
    std::size_t visited = 0;
    std::size_t left = 0;
    bool visit(const home_tree::Entry&, int, const char*) override { return ++visited, true; }
    void leave(const home_tree::Entry&, int, const char*) override { ++left; }
  } counter;
  const home_tree::WalkResult result = home_tree::walk(tree, counter);
  EXPECT_TRUE(result.root_opened);
  EXPECT_FALSE(result.stopped);
  EXPECT_EQ(result.entries, depth + 1);
  EXPECT_EQ(counter.visited, depth + 1);
  EXPECT_EQ(counter.left, depth);
  EXPECT_LE(result.directory_opens, 2 * depth + 1);
}

TEST(TreeRemoval, MountPointInsideTheHomeIsReportedAndLeftWithItsContents) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  const SandboxHome outside = setup_sandbox_home();
  write_file(outside.path() / "precious.txt", "keep me");
  fs::path home_path;
  fs::path mount_point;
  std::string reported;
  {
    const SandboxHome home = setup_sandbox_home();
    home_path = home.path();
    mount_point = home.path() / "deep" / "mounted";
    fs::create_directories(mount_point);
    if (::mount(outside.path().c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "mount: " << std::strerror(errno);
    ::testing::internal::CaptureStderr();
  }
  reported = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(mount_point / "precious.txt"), "keep me");
  EXPECT_EQ(read_file(outside.path() / "precious.txt"), "keep me");
  EXPECT_NE(reported.find(mount_point.string() + ": a mount point inside the sandbox home"),
            std::string::npos)
      << reported;
  EXPECT_NE(reported.find(home_path.string() + ": sandbox home not removed: "), std::string::npos)
      << reported;
  ASSERT_EQ(::umount2(mount_point.c_str(), MNT_DETACH), 0);
  EXPECT_TRUE(remove_tree(home_path));
  EXPECT_EQ(read_file(outside.path() / "precious.txt"), "keep me");
}

TEST(HomeTree, ListsEveryEntryWithItsTypeSizeAndLinkTargetFollowingNothing) {
  const SandboxHome home = setup_sandbox_home();
  fs::create_directories(home.path() / "a/b");
  write_file(home.path() / "a/b/file", "12345");
  ASSERT_EQ(::mkfifo((home.path() / "a/fifo").c_str(), 0600), 0);
  fs::create_directory_symlink("/etc", home.path() / "a/etc-link");

  struct Lister final : home_tree::Visitor {
    std::map<std::string, std::string> seen;
    bool visit(const home_tree::Entry& entry, int, const char*) override {
      std::string text(common::file_type_name(entry.type));
      if (entry.type == common::FileType::regular) text += " " + std::to_string(entry.size);
      if (!entry.link_target.empty()) text += " -> " + entry.link_target;
      seen[std::string(entry.relative_path)] = text;
      return true;
    }
  } lister;
  ASSERT_TRUE(home_tree::walk(home.path(), lister).root_opened);
  const std::map<std::string, std::string> expected = {
      {".zizave", "directory"},
      {".zizave/LIVE_AGENT_IDS.json", "regular file 25"},
      {".zizave/settings.json",
       "regular file " + std::to_string(fs::file_size(home.path() / ".zizave/settings.json"))},
      {"a", "directory"},
      {"a/b", "directory"},
      {"a/b/file", "regular file 5"},
      {"a/fifo", "FIFO"},
      {"a/etc-link", "symbolic link -> /etc"},
  };
  EXPECT_EQ(lister.seen, expected);
}

// On a kernel without statx, or under a profile that denies it, the walk falls back to fstatat:
// the tests above, run again so, still list and remove everything.
TEST(HomeTree, WalksListsAndRemovesWhereStatxIsDenied) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const char* denial : {"ENOSYS", "EPERM"}) {
    const common::child_process::Result ended = common::child_process::run(
        {WITHOUT_SYSCALLS_PATH,
         {"statx", denial, self.string(),
          "--gtest_filter=TreeRemoval.DeepTrees*:HomeTree.Lists*:HomeTree.Opens*"},
         {},
         {}},
        "", std::chrono::minutes(2));
    EXPECT_EQ(ended.exit_code, 0) << denial << "\n" << ended.stdout_bytes << ended.stderr_bytes;
    EXPECT_NE(ended.stdout_bytes.find("[  PASSED  ] 3 tests."), std::string::npos)
        << denial << "\n"
        << ended.stdout_bytes;
  }
}

}  // namespace
}  // namespace support
