// vekery/.session-index.db: the session of every agent record vek has read, and where the scan
// of the perches goes on. A lookup among any number of agents is one indexed query; it is only
// ever a cache, checked against the agent's record before use and rebuilt when it is damaged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <common/sqlite.hpp>

namespace vek {

class SessionIndex {
 public:
  // Opens the index, creating it when it is missing; one that SQLite finds damaged is replaced.
  static SessionIndex open(const std::filesystem::path& vekery);

  // Removes the index when `error` says SQLite found it damaged, so that the next lookup starts a
  // new one. The index must be closed.
  static void remove_if_damaged(const std::filesystem::path& vekery, const std::exception& error);

  std::optional<std::string> agent_of(const std::string& session_id);
  void forget(const std::string& session_id);

  // Where the next scan of the perches starts: a position in the vekery's listing, 0 for its
  // start.
  std::int64_t scan_position();
  // Records what a scan read (session id, agent) and where the next one starts, in one
  // transaction.
  void record(const std::vector<std::pair<std::string, std::string>>& sessions,
              std::int64_t next_position);

 private:
  explicit SessionIndex(common::sqlite::Connection db) : db_(std::move(db)) {}
  common::sqlite::Connection db_;
};

}  // namespace vek
