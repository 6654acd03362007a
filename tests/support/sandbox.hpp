// Sandbox fixtures: the throw-away home, the registered agent's perch and the spool store.
// Every function here fails the calling test (harness::Failure carrying the system's or SQLite's
// own description and the caller's source position) instead of returning an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"

namespace hook_chain {

// Owns one new directory standing in for the user's home. Move-only; releasing it removes the
// whole tree (never following a link out of it) and ignores errors.
class SandboxHome {
 public:
  explicit SandboxHome(std::filesystem::path path);
  SandboxHome(SandboxHome&& other) noexcept;
  SandboxHome& operator=(SandboxHome&& other) noexcept;
  SandboxHome(const SandboxHome&) = delete;
  SandboxHome& operator=(const SandboxHome&) = delete;
  ~SandboxHome();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;  // empty once moved from
};

SandboxHome setup_sandbox_home(std::source_location where = std::source_location::current());

// The same in `temp_dir` (made absolute) instead of the system's temporary directory.
SandboxHome setup_sandbox_home_in(const std::filesystem::path& temp_dir,
                                  std::source_location where = std::source_location::current());

// The text of .zizave/settings.json for a product at `product_path`: backslashes become
// slashes, nothing is escaped.
std::string settings_text(std::string_view product_path);

// The product executable's path, fixed at build time.
std::filesystem::path product_executable_path();

// Lays out .kiv/vekery/AGENT with inbox/, info.json and ready; returns the perch's path.
std::filesystem::path register_agent(const std::filesystem::path& home, std::string_view agent_name,
                                     std::string_view session_id,
                                     std::source_location where = std::source_location::current());

// Whole-file write: created or truncated, every byte written.
void write_file(const std::filesystem::path& path, std::string_view bytes,
                std::source_location where = std::source_location::current());

// Whole-file read as raw bytes.
std::string read_file(const std::filesystem::path& path,
                      std::source_location where = std::source_location::current());

// Presence by file-system metadata, following links: a dangling link is absent, a directory is
// present.
bool is_present(const std::filesystem::path& path);

// The spool store `spool.db` in a perch.
std::filesystem::path spool_path(const std::filesystem::path& perch);

class SpoolStore {
 public:
  // Opens (creating when missing) with the suite's flags and a 5000 ms busy timeout.
  static SpoolStore open(const std::filesystem::path& path,
                         std::source_location where = std::source_location::current());
  void create_table(std::source_location where = std::source_location::current());
  // Inserts "friend", "Hello from integration test", created_at 0, ttl_seconds 0.
  void seed_pending_message(std::source_location where = std::source_location::current());
  std::int64_t count_delivered(std::source_location where = std::source_location::current());
  std::int64_t count_pending(std::source_location where = std::source_location::current());
  // Closes now, reporting a failure; the destructor closes silently.
  void close(std::source_location where = std::source_location::current());

 private:
  explicit SpoolStore(sqlite::Connection connection) : connection_(std::move(connection)) {}
  std::optional<sqlite::Connection> connection_;
};

}  // namespace hook_chain
