// The sandbox home: creation, the agent host's configuration, release.
#include "support/sandbox.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "common/system_error.hpp"
#include "common/temp_directory.hpp"
#include "harness/notes.hpp"
#include "support/evidence/keep_sandbox.hpp"
#include "support/evidence/state_at_failure.hpp"
#include "support/files.hpp"
#include "support/fixture_error.hpp"
#include "support/home_removal.hpp"
#include "support/interruption/interruption.hpp"
#include "support/product_path.hpp"
#include "support/reading/held_home.hpp"

namespace support {

namespace {

constexpr int name_attempts = 100;
constexpr std::string_view live_agent_ids_text = R"({"ids":[],"last_used":""})";

void release(std::filesystem::path& path) noexcept {
  if (path.empty()) return;
  remove_released_home(path);
  path.clear();
}

// Six characters from A-Z, a-z, 0-9, from the kernel's random source: no seed, no shared state.
std::string random_name_suffix(std::source_location where) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes at or above the largest multiple of 62 are dropped, so every character is as likely.
  constexpr unsigned unbiased_limit = 256 / alphabet.size() * alphabet.size();
  std::string suffix;
  while (suffix.size() < 6) {
    std::array<unsigned char, 16> bytes{};
    const ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      support::fail("getrandom: " + common::error_text(errno), where);
    }
    for (ssize_t i = 0; i < got && suffix.size() < 6; ++i) {
      if (bytes[i] < unbiased_limit) suffix.push_back(alphabet[bytes[i] % alphabet.size()]);
    }
  }
  return suffix;
}

std::filesystem::path system_temp_directory(std::source_location where) {
  try {
    return common::temp_directory();
  } catch (const std::system_error& error) {
    support::fail(error.what(), where);
  }
}

void lay_out(const std::filesystem::path& home, std::source_location where) {
  const std::filesystem::path host_directory = home / ".zizave";
  {
    const interruption::Step step;  // a step boundary, as every write into a home
    std::error_code error;
    std::filesystem::create_directories(host_directory, error);
    if (error) support::fail(host_directory.string() + ": " + error.message(), where);
  }
  write_file(host_directory / "settings.json", settings_text(product_executable_path().string()),
             where);
  write_file(host_directory / "LIVE_AGENT_IDS.json", live_agent_ids_text, where);
}

}  // namespace

SandboxHome::SandboxHome(std::filesystem::path path) noexcept
    : path_(std::move(path)), exceptions_at_start_(std::uncaught_exceptions()) {}

SandboxHome::SandboxHome(SandboxHome&& other) noexcept
    : path_(std::exchange(other.path_, {})), exceptions_at_start_(std::uncaught_exceptions()) {}

SandboxHome& SandboxHome::operator=(SandboxHome&& other) noexcept {
  if (this != &other) {
    release(path_);
    path_ = std::exchange(other.path_, {});
    exceptions_at_start_ = std::uncaught_exceptions();
  }
  return *this;
}

SandboxHome::~SandboxHome() {
  if (!path_.empty() && std::uncaught_exceptions() > exceptions_at_start_) {
    // The test is failing: the home is read now, before it goes, and only now.
    const bool keep = keep_failed_sandboxes();
    try {
      harness::note_on_failure(describe_state_at_failure(path_, keep));
    } catch (const std::exception& error) {
      // No room for the note: the failure itself is still reported, and this says why no more.
      std::fprintf(stderr, "hook_chain: the state at failure of %s is not shown: %s\n",
                   path_.c_str(), error.what());
    }
    if (keep) {
      // Still recorded: an interruption keeps and names it, the end of the test leaves it.
      interruption::keep_directory(path_);
      let_go_of_home(path_);
      return;
    }
  }
  release(path_);
}

std::filesystem::path SandboxHome::keep() noexcept {
  interruption::forget_directory(path_);
  let_go_of_home(path_);
  return std::exchange(path_, {});
}

std::string settings_text(std::string_view product_path) {
  std::string slashed(product_path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return R"({"env":{"VEK":")" + slashed + R"(","LIVE":")" + slashed + R"( live"},"hooks":{}})";
}

SandboxHome setup_sandbox_home(std::source_location where) {
  return setup_sandbox_home_in(system_temp_directory(where), where);
}

SandboxHome setup_sandbox_home_in(const std::filesystem::path& temp_dir,
                                  std::source_location where) {
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::absolute(temp_dir, error);
  if (error) support::fail(temp_dir.string() + ": " + error.message(), where);
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    std::filesystem::path candidate = directory / (".tmp" + random_name_suffix(where));
    int created_errno = 0;
    {
      // Created and recorded under the hold, so an interrupt cannot leave it behind.
      const interruption::Hold hold;
      if (::mkdir(candidate.c_str(), 0700) == 0) {
        interruption::record_directory(candidate, hold);
      } else {
        created_errno = errno;
      }
    }
    if (created_errno == EEXIST) continue;
    if (created_errno != 0) {
      support::fail(candidate.string() + ": " + common::error_text(created_errno), where);
    }
    // Owned from here on: a failure while laying it out removes it again.
    SandboxHome home(std::move(candidate));
    try {
      hold_home(home.path());
    } catch (const std::system_error& not_held) {
      support::fail(not_held.what(), where);
    }
    lay_out(home.path(), where);
    return home;
  }
  support::fail(directory.string() + ": no free sandbox name after " +
                    std::to_string(name_attempts) + " attempts: " + common::error_text(EEXIST),
                where);
}

}  // namespace support
