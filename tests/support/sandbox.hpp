// The sandbox home: the throw-away directory that stands in for the user's home in one test.
// Every function here fails the calling test (support::FixtureError carrying the system's own
// description and the caller's source position) instead of returning an error.
#pragma once

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace support {

class SandboxHome;

SandboxHome setup_sandbox_home(std::source_location where = std::source_location::current());

// The same in `temp_dir` (made absolute) instead of the system's temporary directory.
SandboxHome setup_sandbox_home_in(const std::filesystem::path& temp_dir,
                                  std::source_location where = std::source_location::current());

// Owns one new directory standing in for the user's home. Move-only; releasing it removes the
// whole tree (never following a link out of it, never entering another file system) and reports
// on standard error whatever stays behind. Only the setup functions make one, so no handle can
// ever be laid over a directory the suite did not create.
//
// Released while the test fails (an exception unwinding past it that was not under way when it
// was made), it first attaches the home's state to the test's failure report. With
// HOOK_CHAIN_KEEP_SANDBOX set it then keeps the home: it stays recorded for the interruption
// clean-up, so only an interrupt removes it.
class SandboxHome {
 public:
  SandboxHome(SandboxHome&& other) noexcept;
  SandboxHome& operator=(SandboxHome&& other) noexcept;
  SandboxHome(const SandboxHome&) = delete;
  SandboxHome& operator=(const SandboxHome&) = delete;
  ~SandboxHome();

  const std::filesystem::path& path() const noexcept { return path_; }
  // Lets go of the directory without removing it, not even on an interrupt (a program that
  // keeps a home for the developer to look into); returns its path.
  std::filesystem::path keep() noexcept;

 private:
  // `path` is a directory that setup_sandbox_home_in has just created and recorded.
  explicit SandboxHome(std::filesystem::path path) noexcept;
  friend SandboxHome setup_sandbox_home_in(const std::filesystem::path&, std::source_location);

  std::filesystem::path path_;  // empty once moved from
  int exceptions_at_start_;     // std::uncaught_exceptions() when this handle was made
};

// From now on, released homes are removed on a thread of their own, so that no test waits for
// the file system to free the blocks of the one before it (most of a removal is that wait). The
// harness's shutdown (harness::shutdown(), which run_tests() does, and at exit) removes the last
// of them and ends that thread before the process ends. Every home stays recorded for the
// interruption clean-up until it is gone, so an interrupt still removes those not yet reached.
// For a program's main, before its first test; the fixtures' own tests keep the default, removal
// at once. A home released after the shutdown is removed at once. Throws when the shutdown step
// cannot be registered.
void remove_released_homes_in_background();

// The text of .zizave/settings.json for a product at `product_path`: backslashes become
// slashes, nothing is escaped.
std::string settings_text(std::string_view product_path);

}  // namespace support
