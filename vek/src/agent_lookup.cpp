#include "vek/agent_lookup.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "common/directory_listing.hpp"
#include "vek/agent_name.hpp"
#include "vek/agent_record.hpp"
#include "vek/diagnostics.hpp"
#include "vek/layout.hpp"
#include "vek/session_cache.hpp"
#include "vek/session_index.hpp"
#include "vek/untrusted_file.hpp"

namespace vek {

namespace {

using Warn = std::function<void(std::string_view)>;

bool owns_session(const std::filesystem::path& vekery, const std::string& session_id,
                  const std::string& agent) {
  // The cache and the index are outside input too: a name that is not a plain component is
  // never followed.
  if (!is_plain_agent_name(agent)) return false;
  return registered_session(Perch(vekery, agent)) == session_id;
}

// An agent that is unusable now owns nothing.
bool still_owns_session(const std::filesystem::path& vekery, const std::string& session_id,
                        const std::string& agent) {
  try {
    return owns_session(vekery, session_id, agent);
  } catch (const std::exception&) {
    return false;
  }
}

struct ScanStep {
  std::optional<std::string> owner;  // the lowest-named agent read whose record names the session
  std::vector<std::pair<std::string, std::string>> sessions;  // every (session id, agent) read
  std::int64_t next_position = 0;
  bool read_every_entry = false;
};

// Reads the records of at most kScanBound entries of the vekery from `start` on (wrapping round
// to the listing's start), so a lookup costs at most that many reads however many agents there
// are. An agent whose perch or record is unusable is skipped (and reported): it must not hold
// back the others.
ScanStep scan_perches(int vekery_fd, const std::filesystem::path& vekery,
                      const std::string& session_id, std::int64_t start, const Warn& warn) {
  UniqueFd listing_fd(::dup(vekery_fd));
  if (!listing_fd) common::throw_errno([&] { return "cannot list " + vekery.string(); });
  common::DirectoryListing listing(std::move(listing_fd));
  if (start != 0) listing.seek(static_cast<long>(start));
  ScanStep step;
  bool from_the_start = start == 0;
  int entries = 0;
  for (;;) {
    while (entries < kScanBound) {
      const dirent* entry = listing.next();
      if (entry == nullptr) break;
      ++entries;
      const std::string name = entry->d_name;
      // Links and files beside the perches are not agents; DT_UNKNOWN is settled by the open.
      if (!is_plain_agent_name(name) || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN))
        continue;
      try {
        const std::optional<std::string> session = registered_session(Perch(vekery, name));
        if (!session) continue;
        if (*session == session_id && (!step.owner || name < *step.owner)) step.owner = name;
        step.sessions.emplace_back(*session, name);
      } catch (const std::exception& error) {
        warn(std::string("skipping agent ") + json_quoted(name) + ": " + error.what());
      }
    }
    if (listing.error() != 0)
      common::throw_error(listing.error(), "cannot list " + vekery.string());
    if (entries >= kScanBound) {
      step.next_position = listing.position();
      return step;
    }
    if (from_the_start) {
      step.read_every_entry = true;
      return step;
    }
    listing.seek(0);
    from_the_start = true;
  }
}

// An index that SQLite finds damaged past its opening goes, so that the next lookup starts a new
// one instead of scanning from the top each time.
void forget_damaged_index(const std::filesystem::path& vekery, const std::exception& error,
                          const Warn& warn) {
  try {
    SessionIndex::remove_if_damaged(vekery, error);
  } catch (const std::exception& removal) {
    warn(std::string("cannot remove the damaged session index: ") + removal.what());
  }
}

void remember(const std::filesystem::path& vekery, const std::string& session_id,
              const std::string& agent, const Warn& warn) {
  try {
    record_session(vekery, session_id, agent,
                   [&vekery](const std::string& session, const std::string& name) {
                     return still_owns_session(vekery, session, name);
                   });
  } catch (const std::exception& error) {
    warn(std::string("cannot update the session cache: ") + error.what());
  }
}

}  // namespace

std::optional<std::string> find_session_agent(const std::filesystem::path& vekery,
                                              const std::string& session_id, const Warn& warn) {
  try {
    const std::optional<std::string> cached = cached_agent(vekery, session_id);
    if (cached && owns_session(vekery, session_id, *cached)) return cached;
  } catch (const std::exception& error) {
    // The cache only saves a lookup: whatever is wrong with it, the index or the scan answers.
    warn(std::string("ignoring the session cache: ") + error.what());
  }
  const std::optional<UniqueFd> vekery_fd = open_data_directory(vekery);
  if (!vekery_fd) return std::nullopt;

  std::optional<SessionIndex> index;
  std::int64_t start = 0;
  try {
    index.emplace(SessionIndex::open(vekery));
    if (const std::optional<std::string> indexed = index->agent_of(session_id)) {
      if (still_owns_session(vekery, session_id, *indexed)) {
        remember(vekery, session_id, *indexed, warn);
        return indexed;
      }
      index->forget(session_id);
    }
    start = index->scan_position();
  } catch (const std::exception& error) {
    warn(std::string("ignoring the session index: ") + error.what());
    index.reset();
    forget_damaged_index(vekery, error, warn);
  }

  const ScanStep step = scan_perches(vekery_fd->get(), vekery, session_id, start, warn);
  if (index) {
    try {
      index->record(step.sessions, step.next_position);
    } catch (const std::exception& error) {
      warn(std::string("cannot update the session index: ") + error.what());
      index.reset();
      forget_damaged_index(vekery, error, warn);
    }
  }
  if (!step.owner) {
    if (!step.read_every_entry) {
      warn("looked at " + std::to_string(kScanBound) +
           " entries of the data directory for session " + json_quoted(session_id) +
           ", not every one; the next lookup goes on from there");
    }
    return std::nullopt;
  }
  remember(vekery, session_id, *step.owner, warn);
  return step.owner;
}

}  // namespace vek
