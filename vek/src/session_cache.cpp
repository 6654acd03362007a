#include "vek/session_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "vek/file_lock.hpp"
#include "vek/posix_io.hpp"
#include "vek/untrusted_file.hpp"

namespace vek {

namespace {

std::filesystem::path cache_file(const std::filesystem::path& vekery) {
  return vekery / ".session-cache";
}

// A larger file is not a cache vek wrote: it keeps kMaxEntries sessions of at most
// kMaxCachedSessionBytes each.
constexpr std::size_t kMaxCacheBytes = 1024 * 1024;
constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxCachedSessionBytes = 4096;

// Concurrent hooks wait this long for each other's cache update, then go on without it.
constexpr std::chrono::milliseconds kLockPatience{2000};

// A cache that does not parse as an object is rebuilt from nothing rather than trusted.
// A hook's lookup reads it as the plain JSON type the rest of vek parses with (one parser in the
// program's pages, not two); only a write keeps the order of its entries.
template <typename Json>
Json parse_cache(const std::string& text) {
  auto cache = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return cache.is_object() ? cache : Json::object();
}

// Throws when the cache is there but unusable (not a regular file, too large).
template <typename Json>
Json read_cache(const std::filesystem::path& vekery) {
  const std::optional<UniqueFd> dir = open_data_directory(vekery);
  if (!dir) return Json::object();
  const std::optional<UntrustedFile> file =
      read_untrusted_file(dir->get(), ".session-cache", kMaxCacheBytes, cache_file(vekery));
  return file ? parse_cache<Json>(file->bytes) : Json::object();
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const noexcept { return path_; }
  void rename_to(const std::filesystem::path& target) {
    if (std::rename(path_.c_str(), target.c_str()) != 0) {
      common::throw_errno([&] { return "cannot replace " + target.string(); });
    }
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::optional<std::string> cached_agent(const std::filesystem::path& vekery,
                                        std::string_view session_id) {
  const auto cache = read_cache<nlohmann::json>(vekery);
  const auto entry = cache.find(std::string(session_id));
  if (entry == cache.end() || !entry->is_string()) return std::nullopt;
  return entry->get<std::string>();
}

void record_session(const std::filesystem::path& vekery, const std::string& session_id,
                    const std::string& agent, const SessionCheck& still_valid) {
  const ExclusiveFileLock lock(vekery / ".session-cache.lock", kLockPatience);
  // An unusable cache was reported when the lookup read it; here it is simply replaced.
  nlohmann::ordered_json old_cache = nlohmann::ordered_json::object();
  try {
    old_cache = read_cache<nlohmann::ordered_json>(vekery);
  } catch (const std::runtime_error&) {
  }

  // The most recent sessions that are still valid, newest last; the index holds the others. A
  // session too long to be worth a place here is found through the index alone.
  if (session_id.size() > kMaxCachedSessionBytes) return;
  const auto& old_entries = old_cache.get_ref<const nlohmann::ordered_json::object_t&>();
  std::vector<const nlohmann::ordered_json::object_t::value_type*> kept;
  for (auto entry = old_entries.rbegin();
       entry != old_entries.rend() && kept.size() + 1 < kMaxEntries; ++entry) {
    if (entry->first == session_id || !entry->second.is_string()) continue;
    if (still_valid(entry->first, entry->second.get<std::string>())) kept.push_back(&*entry);
  }
  nlohmann::ordered_json cache = nlohmann::ordered_json::object();
  for (auto entry = kept.rbegin(); entry != kept.rend(); ++entry)
    cache[(*entry)->first] = (*entry)->second;
  cache[session_id] = agent;
  if (cache == old_cache) return;

  // Dot-named, so a scan of the perches passes it by; unique per process under the lock.
  TemporaryFile temporary(vekery / (".session-cache.tmp." + std::to_string(::getpid())));
  // Whatever a killed writer of our process id left there goes first; O_EXCL then refuses
  // anything that appears in its place, a FIFO included.
  ::unlink(temporary.path().c_str());
  UniqueFd fd(::open(temporary.path().c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd) common::throw_errno([&] { return "cannot write " + temporary.path().string(); });
  write_all(fd.get(), cache.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
            "cannot write " + temporary.path().string());
  close_checked(fd, "cannot write " + temporary.path().string());
  temporary.rename_to(cache_file(vekery));
}

}  // namespace vek
