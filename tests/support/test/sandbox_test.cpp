/*
 * Lays out sandbox homes on the real file system, disturbs them as a product might, and checks
 * what their removal leaves on disk and writes to stderr. A handle removes its directory when it
 * is destroyed, so those tests hold it in an inner block and copy its path out first. The tests of
 * swaps during removal install a function with set_permission_change_seam and take it out again
 * afterwards. That function shares its inputs and results with the test through namespace-level
 * variables, which must be set before each use. Where the kernel refuses a bind mount, the test is
 * skipped.
 */
#include "support/sandbox.hpp"
#include "common/temp_directory.hpp"
#include "support/files.hpp"
#include "support/product_path.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "support/reading/held_home.hpp"
#include "support/reading/tree_removal.hpp"
#include "test_helpers.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using testing::failure_message;

// Paths are made relative to the root, so expected sets need not know the random directory name.
// The iterator's default options list a link to a directory without entering it.
std::set<std::string> entries_below(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    entries.insert(fs::relative(entry.path(), root).string());
  }
  return entries;
}

// A handle removes its directory recursively, also on SIGINT: none may be laid over a directory
// that setup did not create.
static_assert(!std::is_constructible_v<SandboxHome, std::filesystem::path>);
// Checked apart from the path: a constructor taking a character pointer would accept a literal,
// but the assertion above would not notice it.
static_assert(!std::is_constructible_v<SandboxHome, const char*>);

// The set includes the directory as well as its two files, and the comparison is exact, so an
// additional entry at any depth fails the test.
TEST(SandboxHome, HoldsExactlyTheAgentHostConfiguration) {
  const SandboxHome home = setup_sandbox_home();
  EXPECT_EQ(
      entries_below(home.path()),
      (std::set<std::string>{".zizave", ".zizave/LIVE_AGENT_IDS.json", ".zizave/settings.json"}));
  EXPECT_EQ(read_file(home.path() / ".zizave/settings.json"),
            settings_text(product_executable_path().string()));
  EXPECT_EQ(read_file(home.path() / ".zizave/LIVE_AGENT_IDS.json"), R"({"ids":[],"last_used":""})");
}

// Both homes are alive at once, so equal names would mean two handles owning one directory.
TEST(SandboxHome, IsAFreshPrivateDirectoryDirectlyInTheTemporaryDirectory) {
  const SandboxHome first = setup_sandbox_home();
  const SandboxHome second = setup_sandbox_home();
  EXPECT_NE(first.path(), second.path());
  // Four fixed characters and six random ones make the ten: ".tmpA1b2C3" passes, ".tmpA1b2C" and
  // ".tmpA1b2-3" do not. The spelled-out ranges do not depend on the locale, as std::isalnum does.
  const auto is_sandbox_name = [](const std::string& name) {
    return name.size() == 10 && name.starts_with(".tmp") &&
           std::all_of(name.begin() + 4, name.end(), [](char c) {
             return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
  };
  for (const SandboxHome* home : {&first, &second}) {
    EXPECT_TRUE(home->path().is_absolute());
    // fs::absolute does not resolve links, so the home has to keep the temporary directory's own
    // spelling.
    EXPECT_EQ(home->path().parent_path(), fs::absolute(common::temp_directory()));
    EXPECT_TRUE(is_sandbox_name(home->path().filename().string())) << home->path();
    struct stat info {};
    ASSERT_EQ(::stat(home->path().c_str(), &info), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison. The umask is
    // taken off the expected mode as the kernel takes it off at creation: 022 leaves 0700, while
    // 0277 would leave 0500.
    EXPECT_EQ(
        info.st_mode & 07777, 0700u & ~[] {
          // umask can only be read by setting it, so the old value is put back at once. In between
          // the whole process runs with mask 0; another thread creating files then would get wider
          // modes.
          const mode_t mask = ::umask(0);
          ::umask(mask);
          return mask;
        }());
  }
}

TEST(SandboxHome, RelativeTemporaryDirectoryIsMadeAbsolute) {
  const SandboxHome scratch = setup_sandbox_home();
  const fs::path relative = fs::relative(scratch.path(), fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  const SandboxHome home = setup_sandbox_home_in(relative);
  EXPECT_TRUE(home.path().is_absolute());
  // Compared by identity and not by text, because the path built from a relative one may be
  // spelled differently, for instance with ".." in it.
  EXPECT_TRUE(std::filesystem::equivalent(home.path().parent_path(), scratch.path()));
}

TEST(SandboxHome, UnusableTemporaryDirectoryFailsWithTheSystemsDescription) {
  const SandboxHome scratch = setup_sandbox_home();
  // A missing parent and a parent that is a regular file give different errors, ENOENT and
  // ENOTDIR. Only the end of each message is fixed here, so the wording before it may change.
  const std::string message =
      failure_message([&] { setup_sandbox_home_in(scratch.path() / "missing"); });
  EXPECT_TRUE(message.ends_with(": No such file or directory")) << message;

  write_file(scratch.path() / "a-file", "");
  const std::string not_a_directory =
      failure_message([&] { setup_sandbox_home_in(scratch.path() / "a-file"); });
  EXPECT_TRUE(not_a_directory.ends_with(": Not a directory")) << not_a_directory;
}

TEST(SandboxHome, TestThatFailsAfterSetupLeavesNoDirectory) {
  const SandboxHome scratch = setup_sandbox_home();
  fs::path created;
  const std::string message = failure_message([&] {
    const SandboxHome home = setup_sandbox_home_in(scratch.path());
    created = home.path();
    // Directories that setup did not make, nested several deep: removing only the known
    // configuration files would leave these behind.
    fs::create_directories(home.path() / ".kiv/vekery/agent/inbox");
    harness::fail("a check broke");
  });
  EXPECT_EQ(message, "a check broke");
  // An empty path does not exist either, so without this the next check would pass even if no home
  // had been made.
  ASSERT_FALSE(created.empty());
  EXPECT_FALSE(fs::exists(created));
  // The scratch directory is itself a sandbox home, so its own configuration directory is the one
  // entry that must remain. The count below shows there is no second one.
  EXPECT_EQ(fs::directory_iterator(scratch.path())->path().filename(), ".zizave");
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
}

TEST(SandboxHome, MovingHandsTheDirectoryOn) {
  const SandboxHome scratch = setup_sandbox_home();
  SandboxHome first = setup_sandbox_home_in(scratch.path());
  const fs::path first_path = first.path();
  {
    SandboxHome taker = std::move(first);
    // The path of a moved-from handle is empty. `first` outlives the block and is destroyed last,
    // when it must have nothing left to remove.
    EXPECT_TRUE(first.path().empty());
    EXPECT_EQ(taker.path(), first_path);
    EXPECT_TRUE(fs::exists(first_path));

    SandboxHome second = setup_sandbox_home_in(scratch.path());
    const fs::path second_path = second.path();
    second = std::move(taker);  // the directory `second` owned goes now
    EXPECT_FALSE(fs::exists(second_path));
    EXPECT_TRUE(fs::exists(first_path));
  }
  // The directory went with `second`, its last owner after two moves, although `first`, which was
  // handed it at setup, is still in scope.
  EXPECT_FALSE(fs::exists(first_path));
}

// A product may leave links to anything; removing its home must never reach through them.
TEST(SandboxHome, RemovalLeavesTargetsOfLinksOutsideTheHomeIntact) {
  // Declared outside the block, so that the link targets outlive the home that points at them.
  const SandboxHome outside = setup_sandbox_home();
  write_file(outside.path() / "precious.txt", "keep me");
  fs::create_directory(outside.path() / "precious-dir");
  write_file(outside.path() / "precious-dir/inner.txt", "keep me too");

  fs::path removed;
  {
    const SandboxHome home = setup_sandbox_home();
    removed = home.path();
    fs::create_directories(home.path() / "deep/er");
    // Links at different depths: to a file, to a directory, to the whole outside home, and one
    // whose target does not exist. The last can only be removed as a link, since following it
    // finds nothing.
    fs::create_symlink(outside.path() / "precious.txt", home.path() / "file-link");
    fs::create_directory_symlink(outside.path() / "precious-dir", home.path() / "deep/dir-link");
    fs::create_directory_symlink(outside.path(), home.path() / "deep/er/outside-link");
    fs::create_symlink(home.path() / "nowhere", home.path() / "dangling");
  }
  // symlink_status looks at the name itself. Plain exists would follow a link left there and, if
  // it dangled, call it absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(removed)));
  EXPECT_EQ(read_file(outside.path() / "precious.txt"), "keep me");
  EXPECT_EQ(read_file(outside.path() / "precious-dir/inner.txt"), "keep me too");
}

TEST(SandboxHome, RemovalCopesWithDirectoriesLeftWithoutPermissions) {
  fs::path removed;
  {
    const SandboxHome home = setup_sandbox_home();
    removed = home.path();
    // Each mode blocks something else: 0500 can be listed but its entries not removed, 0000 can be
    // neither listed nor entered, and 0200 has write permission that is useless without search
    // permission.
    const struct {
      const char* name;
      fs::perms perms;
    } locked[] = {
        {"read-only", fs::perms::owner_read | fs::perms::owner_exec},
        {"no-access", fs::perms::none},
        {"write-only", fs::perms::owner_write},
    };
    for (const auto& dir : locked) {
      fs::create_directories(home.path() / dir.name / "sub");
      write_file(home.path() / dir.name / "file", "x");
      write_file(home.path() / dir.name / "sub/file", "x");
      // From the inside out: once the outer directory has lost its search permission, nothing
      // below it can be reached to be changed.
      fs::permissions(home.path() / dir.name / "sub", dir.perms);
      fs::permissions(home.path() / dir.name, dir.perms);
    }
    // The home's own mode comes last, since no further entry could be created in it for an
    // ordinary user.
    fs::permissions(home.path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(removed)));
}

// The fault: the home was trusted by its path. A product that moved it, and linked its path to a
// copy, had the counts read from the copy and both directories left behind unnamed; a home
// removed or renamed was leaked without a word.
TEST(SandboxHome, AHomeMovedOrGoneIsReadWhereItIsAndReportedNotRemovedByItsPath) {
  // Takes in both the moved home and the copy, so that its own removal clears them away at the end
  // of the test.
  const SandboxHome outside = setup_sandbox_home();
  const fs::path moved = outside.path() / "moved";
  const fs::path copy = outside.path() / "copy";
  std::string reported;
  fs::path home_path;
  {
    const SandboxHome home = setup_sandbox_home();
    home_path = home.path();
    write_file(home.path() / "marker", "original");
    // Has no counterpart in the copy, so a lookup that went through the path would report it
    // absent.
    write_file(home.path() / "only-in-the-home", "");
    fs::rename(home.path(), moved);
    fs::create_directory(copy);
    write_file(copy / "marker", "copy");
    // From here on the home's path leads to the copy, and an ordinary open of "marker" below it
    // would read "copy".
    fs::create_directory_symlink(copy, home.path());

    // The old path is passed in, yet the answers must come from the directory that was made, now
    // under another name.
    EXPECT_EQ(read_product_file(home.path(), "marker"), "original");
    EXPECT_TRUE(is_present(home.path() / "only-in-the-home"));
    ::testing::internal::CaptureStderr();
  }
  reported = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reported, "hook_chain: " + home_path.string() +
                          ": the sandbox home is not where it was made: its path leads to a link "
                          "to " +
                          copy.string() + "; the home itself is now at " + moved.string() +
                          ", left there\n");
  EXPECT_EQ(read_file(copy / "marker"), "copy");
  EXPECT_EQ(read_file(moved / "marker"), "original");
  // Removes the link alone, not the copy behind it. The handle left it in the temporary directory,
  // so the test has to clear it.
  fs::remove(home_path);

  {
    // The other way to lose a home: it is deleted while the handle lives, so the report has no new
    // place to name.
    const SandboxHome home = setup_sandbox_home();
    home_path = home.path();
    fs::remove_all(home.path());
    ::testing::internal::CaptureStderr();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "hook_chain: " + home_path.string() +
                ": the sandbox home is not where it was made: its path leads to nothing; the home "
                "itself is gone\n");
}

// The swaps a product can make in the window between the removal's look at a read-only
// directory and its widening of the directory's permissions.
void swap_for_a_link(int parent_fd, const char* name);
void swap_for_a_mount(int parent_fd, const char* name);
fs::path swapped_in;  // the outside directory the seam puts in place
// The seam returns nothing, so a refused mount is passed to the test through this flag. It must be
// cleared before each case.
bool swap_refused = false;

// mount takes no directory descriptor, so the entry is named through the descriptor's /proc link.
// For descriptor 7 and "locked" that is /proc/self/fd/7/locked, which stays right even if the
// parent is renamed.
std::string entry_path(int parent_fd, const char* name) {
  return "/proc/self/fd/" + std::to_string(parent_fd) + "/" + name;
}

// The directory has to be empty, or unlinkat with AT_REMOVEDIR fails. The link can take the name
// only after it is free, and errno belongs to whichever call failed first.
void swap_for_a_link(int parent_fd, const char* name) {
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 ||
      ::symlinkat(swapped_in.c_str(), parent_fd, name) != 0)
    ADD_FAILURE() << "swapping " << name << ": " << std::strerror(errno);
}

void swap_for_a_mount(int parent_fd, const char* name) {
  if (::mount(swapped_in.c_str(), entry_path(parent_fd, name).c_str(), nullptr, MS_BIND, nullptr) !=
      0)
    swap_refused = true;
}

// The fault: permissions were widened by the entry's name after its check, so an outside
// directory mounted over a read-only directory of the home in that window (or, with a C library
// that follows the name, linked in its place) was made writable by the removal.
TEST(SandboxHome, ADirectorySwappedAfterItsCheckIsNeverChangedThroughTheSwap) {
  // The link comes first because it needs no privilege: where the mount is refused, the skip loses
  // only the second case.
  const struct {
    const char* swap;
    PermissionChangeSeam seam;
  } cases[] = {{"a link", swap_for_a_link}, {"a mount", swap_for_a_mount}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.swap);
    const SandboxHome outside = setup_sandbox_home();
    swapped_in = outside.path() / "precious";
    fs::create_directory(swapped_in);
    write_file(swapped_in / "inside.txt", "keep me");
    const auto read_only = fs::perms::owner_read | fs::perms::owner_exec;
    // The outside directory gets the same mode as the one it replaces, so a widening that reaches
    // it shows as a change from 0500.
    fs::permissions(swapped_in, read_only);
    swap_refused = false;

    fs::path home_path;
    std::string reported;
    {
      const SandboxHome home = setup_sandbox_home();
      home_path = home.path();
      // Read-only, so that the removal has permissions to widen, and empty, so that the link seam
      // can take it away.
      fs::create_directory(home.path() / "locked");
      fs::permissions(home.path() / "locked", read_only);
      set_permission_change_seam(c.seam);
      ::testing::internal::CaptureStderr();
    }
    // Taken out at once, or the later remove_tree and the removal of `outside` would run the swap
    // as well.
    set_permission_change_seam(nullptr);
    reported = ::testing::internal::GetCapturedStderr();
    // The mount outlives the handle and keeps "locked" busy, so it has to be detached before the
    // home can be cleared.
    if (c.seam == swap_for_a_mount && !swap_refused) {
      EXPECT_EQ(::umount2((home_path / "locked").c_str(), MNT_DETACH), 0);
    }
    // The skip returns from the test body, so everything the case left behind is cleared before
    // it.
    if (swap_refused) {
      fs::permissions(swapped_in, fs::perms::owner_all);
      remove_tree(home_path);
      GTEST_SKIP() << "bind mount not permitted";
    }
    // The casts to unsigned let a failure print the modes as numbers.
    EXPECT_EQ(static_cast<unsigned>(fs::status(swapped_in).permissions() & fs::perms::all),
              static_cast<unsigned>(read_only))
        << "the outside directory's permissions";
    EXPECT_EQ(read_file(swapped_in / "inside.txt"), "keep me");
    EXPECT_NE(reported.find(home_path.string() + ": sandbox home not removed"), std::string::npos)
        << reported;
    fs::permissions(swapped_in, fs::perms::owner_all);
    EXPECT_TRUE(remove_tree(home_path)) << "once the swap is undone";
  }
}

// The mode of "a" as the removal reaches "a/b": "a" was looked at and widened before it was
// entered.
unsigned mode_of_a_when_b_is_reached = 0;

// parent_fd is the directory that holds the entry, so for the name "b" it is "a" itself. If the
// removal never gets to "b", the variable stays 0 and the test fails.
void note_mode_of_a(int parent_fd, const char* name) {
  struct stat info {};
  if (std::string_view(name) == "b" && ::fstat(parent_fd, &info) == 0)
    mode_of_a_when_b_is_reached = info.st_mode & 07777;
}

// Run without fchmodat2 too: the change then goes through the pin's /proc entry. Root could
// empty a read-only directory without the change, so the mode itself is looked at.
TEST(SandboxHome, ReadOnlyDirectoriesAreGivenToTheOwnerBeforeTheyAreEmptied) {
  mode_of_a_when_b_is_reached = 0;
  fs::path home_path;
  {
    const SandboxHome home = setup_sandbox_home();
    home_path = home.path();
    const auto read_only = fs::perms::owner_read | fs::perms::owner_exec;
    fs::create_directories(home.path() / "a" / "b");
    write_file(home.path() / "a" / "b" / "file", "x");
    // "b" is read-only too, so that the removal stops at it for a permission change and calls the
    // seam with its name.
    fs::permissions(home.path() / "a" / "b", read_only);
    fs::permissions(home.path() / "a", read_only);
    set_permission_change_seam(note_mode_of_a);
  }
  set_permission_change_seam(nullptr);
  EXPECT_EQ(mode_of_a_when_b_is_reached, 0700u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_path)));
}

// The fault: a home that could not be held was reported as "Bad file descriptor", the error of
// moving the failed descriptor off 0-2, not that of the open that failed.
TEST(SandboxHome, AHomeThatCannotBeHeldIsReportedWithTheOpensOwnError) {
  const SandboxHome scratch = setup_sandbox_home();
  write_file(scratch.path() / "a-file", "");
  const struct {
    fs::path path;
    const char* description;
  } cases[] = {
      {scratch.path() / "missing", "No such file or directory"},
      {scratch.path() / "a-file", "Not a directory"},
  };
  for (const auto& c : cases) {
    try {
      hold_home(c.path);
      ADD_FAILURE() << c.path << " was held";
      // Undoes a hold that should not have succeeded, so that it does not last into the next case.
      let_go_of_home(c.path);
    } catch (const std::system_error& error) {
      // system_error puts its own text after the one it was given, as "path: description". The
      // whole text is compared, so a different error code cannot slip through.
      EXPECT_EQ(std::string(error.what()), c.path.string() + ": " + c.description);
    }
  }
}

// The fault: an outside directory bind-mounted over the home was emptied by the removal.
TEST(SandboxHome, AMountOverTheHomeIsNeitherEnteredNorRemoved) {
  const SandboxHome outside = setup_sandbox_home();
  write_file(outside.path() / "precious.txt", "keep me");
  fs::path home_path;
  {
    const SandboxHome home = setup_sandbox_home();
    home_path = home.path();
    if (::mount(outside.path().c_str(), home.path().c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "bind mount not permitted: " << std::strerror(errno);
    }
    ::testing::internal::CaptureStderr();
  }
  const std::string reported = ::testing::internal::GetCapturedStderr();
  // Until the mount is detached, home_path leads to the outside directory. The assertion is fatal
  // because remove_tree below would otherwise empty that directory instead of the home.
  ASSERT_EQ(::umount2(home_path.c_str(), MNT_DETACH), 0);
  EXPECT_EQ(read_file(outside.path() / "precious.txt"), "keep me");
  EXPECT_EQ(reported, "hook_chain: " + home_path.string() +
                          ": the sandbox home is not where it was made: its path leads to a mount "
                          "point, over the home; neither is removed\n");
  EXPECT_TRUE(remove_tree(home_path));
}

}  // namespace
}  // namespace support
