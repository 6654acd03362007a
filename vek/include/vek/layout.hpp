// Where vek keeps its data: KIV_HOME, else HOME/.kiv; agents live in vekery/NAME/.
#pragma once

#include <filesystem>
#include <string_view>

namespace vek {

// The vekery directory named by the environment; throws when neither variable is set.
std::filesystem::path vekery_directory();

// The files of one agent's perch.
class Perch {
 public:
  Perch(const std::filesystem::path& vekery, std::string_view agent) : dir_(vekery / agent) {}

  const std::filesystem::path& dir() const noexcept { return dir_; }
  std::filesystem::path record() const { return dir_ / "info.json"; }
  std::filesystem::path inbox() const { return dir_ / "inbox"; }
  std::filesystem::path spool() const { return dir_ / "spool.db"; }
  std::filesystem::path has_messages() const { return dir_ / ".has-messages"; }
  std::filesystem::path idle_ready() const { return dir_ / ".idle-ready"; }

 private:
  std::filesystem::path dir_;
};

}  // namespace vek
