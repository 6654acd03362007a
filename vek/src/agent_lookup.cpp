#include "agent_lookup.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <exception>

#include "agent_name.hpp"
#include "agent_record.hpp"
#include "common/directory_listing.hpp"
#include "diagnostics.hpp"
#include "layout.hpp"
#include "session_cache.hpp"
#include "untrusted_file.hpp"

namespace vek {

namespace {

bool owns_session(const std::filesystem::path& vekery, const std::string& session_id,
                  const std::string& agent) {
  // The cache is outside input too: a name that is not a plain component is never followed.
  if (!is_plain_agent_name(agent)) return false;
  return registered_session(Perch(vekery, agent)) == session_id;
}

// The lowest-named agent whose record names the session, so that the answer is stable. An
// agent whose perch or record is unusable is skipped (and reported): it must not hold back the
// others.
std::optional<std::string> scan_perches(int vekery_fd, const std::filesystem::path& vekery,
                                        const std::string& session_id,
                                        const std::function<void(std::string_view)>& warn) {
  UniqueFd listing_fd(::dup(vekery_fd));
  if (!listing_fd) posix::throw_errno([&] { return "cannot list " + vekery.string(); });
  posix::DirectoryListing listing(std::move(listing_fd));
  std::optional<std::string> found;
  while (const dirent* entry = listing.next()) {
    const std::string name = entry->d_name;
    // Links and files beside the perches are not agents; DT_UNKNOWN is settled by the open.
    if (!is_plain_agent_name(name) || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN))
      continue;
    if (found && name >= *found) continue;
    try {
      if (owns_session(vekery, session_id, name)) found = name;
    } catch (const std::exception& error) {
      warn(std::string("skipping agent ") + json_quoted(name) + ": " + error.what());
    }
  }
  if (listing.error() != 0) posix::throw_error(listing.error(), "cannot list " + vekery.string());
  return found;
}

}  // namespace

std::optional<std::string> find_session_agent(const std::filesystem::path& vekery,
                                              const std::string& session_id,
                                              const std::function<void(std::string_view)>& warn) {
  std::optional<std::string> cached;
  try {
    cached = cached_agent(vekery, session_id);
    if (cached && owns_session(vekery, session_id, *cached)) return cached;
  } catch (const std::exception& error) {
    // The cache only saves a scan: whatever is wrong with it, the scan still answers.
    warn(std::string("ignoring the session cache: ") + error.what());
  }
  const std::optional<UniqueFd> vekery_fd = open_data_directory(vekery);
  if (!vekery_fd) return std::nullopt;
  std::optional<std::string> agent = scan_perches(vekery_fd->get(), vekery, session_id, warn);
  if (!agent) return std::nullopt;
  try {
    record_session(vekery, session_id, *agent,
                   [&vekery](const std::string& session, const std::string& name) {
                     try {
                       return owns_session(vekery, session, name);
                     } catch (const std::exception&) {
                       return false;  // an entry for an agent that is unusable now is dropped
                     }
                   });
  } catch (const std::exception& error) {
    warn(std::string("cannot update the session cache: ") + error.what());
  }
  return agent;
}

}  // namespace vek
