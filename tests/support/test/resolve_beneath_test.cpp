// Lookups beneath a home, through openat2 and, where it is missing or denied, component by
// component: both follow links inside the home and refuse every way out alike.
#include "support/reading/resolve_beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/child_process.hpp"
#include "common/unique_fd.hpp"
#include "support/files.hpp"
#include "support/sandbox.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

// A row with error 0 must open, and another row must fail with just that errno, so a lookup
// refused for the wrong reason fails too. LooksUpAlikeWhereOpenat2IsDenied runs this test again by
// its name.
TEST(ResolveBeneath, FollowsLinksInsideAndRefusesEveryWayOut) {
  const SandboxHome home = setup_sandbox_home();
  const fs::path& h = home.path();
  fs::create_directories(h / "dir" / "sub");
  write_file(h / "dir" / "file", "inside");
  // Link targets count from the link's own directory: dir/sub/back leads to dir/file, which stays
  // inside.
  fs::create_symlink("../file", h / "dir" / "sub" / "back");
  fs::create_directory_symlink("dir", h / "in");
  // chain/back goes through three links: chain to in/sub, in to dir, then back to dir/file.
  fs::create_directory_symlink("in/sub", h / "chain");
  // From dir, the first ".." reaches the home and the second leaves it, so dir/out/x must end in
  // EXDEV before x is looked up.
  fs::create_symlink("../..", h / "dir" / "out");
  fs::create_symlink("/etc/hostname", h / "absolute");
  fs::create_symlink("loop", h / "loop");
  // The target is an absolute path, so the lookup ends in EXDEV like the one of "absolute".
  fs::create_symlink("/proc/self/exe", h / "magic");

  const common::UniqueFd root(::open(h.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.is_open());
  const struct {
    const char* path;
    int flags;
    int error;             // 0: opened
    const char* contents;  // read back when opened for reading
  } cases[] = {
      {"dir/file", O_RDONLY, 0, "inside"},
      {"dir/sub/back", O_RDONLY, 0, "inside"},
      {"in/file", O_RDONLY, 0, "inside"},
      {"chain/back", O_RDONLY, 0, "inside"},
      {"dir/sub/../../in/./file", O_RDONLY, 0, "inside"},
      {"dir/sub/back", O_PATH | O_NOFOLLOW, 0, nullptr},
      {"in", O_RDONLY | O_DIRECTORY, 0, nullptr},
      {"..", O_PATH, EXDEV, nullptr},
      {"dir/../../x", O_RDONLY, EXDEV, nullptr},
      {"dir/out/x", O_RDONLY, EXDEV, nullptr},
      {"absolute", O_RDONLY, EXDEV, nullptr},
      {"magic", O_RDONLY, EXDEV, nullptr},
      {"loop", O_RDONLY, ELOOP, nullptr},
      {"dir/sub/back", O_RDONLY | O_NOFOLLOW, ELOOP, nullptr},
      {"missing", O_RDONLY, ENOENT, nullptr},
      {"dir/file/x", O_RDONLY, ENOTDIR, nullptr},
      {"dir/file", O_RDONLY | O_DIRECTORY, ENOTDIR, nullptr},
  };
  for (const auto& c : cases) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(c.flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = open_resolved_beneath(root.get(), c.path, how);
    // errno is taken right after the call, before a later call can change it.
    const int error = fd < 0 ? errno : 0;
    const common::UniqueFd opened(static_cast<int>(fd));
    EXPECT_EQ(error, c.error) << c.path << ": " << std::strerror(error);
    if (c.contents != nullptr && opened.is_open()) {
      char buffer[64] = {};
      const ssize_t got = ::read(opened.get(), buffer, sizeof buffer - 1);
      // A failed read returns -1 and is compared as an empty string, so it fails the check instead
      // of becoming a huge length.
      EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), c.contents)
          << c.path;
    }
  }
  struct stat info {};
  // The table shows only that this open succeeds. fstat on the descriptor shows that it holds the
  // link itself and not dir/file.
  open_how link_itself{};
  link_itself.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  link_itself.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const common::UniqueFd link(
      static_cast<int>(open_resolved_beneath(root.get(), "dir/sub/back", link_itself)));
  ASSERT_TRUE(link.is_open());
  ASSERT_EQ(::fstat(link.get(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// The same lookups where openat2 is missing (before Linux 5.6) or denied by a seccomp profile.
TEST(ResolveBeneath, LooksUpAlikeWhereOpenat2IsDenied) {
  // The link is read here because /proc/self/exe names whichever process looks it up: in the child
  // it would no longer name this test program.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const char* denial : {"ENOSYS", "EPERM"}) {
    // The filter picks the lookup test alone. Without it the child would run this test as well and
    // start children without end.
    const common::child_process::Result ended = common::child_process::run(
        {WITHOUT_SYSCALLS_PATH,
         {"openat2", denial, self.string(),
          "--gtest_filter=ResolveBeneath.FollowsLinksInsideAndRefusesEveryWayOut"},
         {},
         {}},
        "", std::chrono::minutes(1));
    EXPECT_EQ(ended.exit_code, 0) << denial << "\n" << ended.stdout_bytes << ended.stderr_bytes;
    // A filter that matches no test can also end with exit status 0, so the count shows that the
    // lookup test really ran.
    EXPECT_NE(ended.stdout_bytes.find("[  PASSED  ] 1 test."), std::string::npos)
        << denial << "\n"
        << ended.stdout_bytes;
  }
}

}  // namespace
}  // namespace support
