#include "session_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "file_lock.hpp"
#include "posix_io.hpp"

namespace vek {

namespace {

std::filesystem::path cache_file(const std::filesystem::path& vekery) {
  return vekery / ".session-cache";
}

// A cache that does not parse as an object is rebuilt from nothing rather than trusted.
nlohmann::json read_cache(const std::filesystem::path& vekery) {
  const std::optional<std::string> text = read_file_if_exists(cache_file(vekery));
  if (!text) return nlohmann::json::object();
  auto cache = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return cache.is_object() ? cache : nlohmann::json::object();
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
      throw errno_error("cannot replace " + target.string());
    }
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::optional<std::string> cached_agent(const std::filesystem::path& vekery,
                                        std::string_view session_id) {
  const nlohmann::json cache = read_cache(vekery);
  const auto entry = cache.find(std::string(session_id));
  if (entry == cache.end() || !entry->is_string()) return std::nullopt;
  return entry->get<std::string>();
}

void record_session(const std::filesystem::path& vekery, const std::string& session_id,
                    const std::string& agent, const SessionCheck& still_valid) {
  const ExclusiveFileLock lock(vekery / ".session-cache.lock");
  const nlohmann::json old_cache = read_cache(vekery);

  nlohmann::json cache = nlohmann::json::object();
  for (const auto& [cached_session, cached] : old_cache.items()) {
    if (cached_session == session_id || !cached.is_string()) continue;
    if (still_valid(cached_session, cached.get<std::string>())) cache[cached_session] = cached;
  }
  cache[session_id] = agent;
  if (cache == old_cache) return;

  // Dot-named, so a scan of the perches passes it by; unique per process under the lock.
  TemporaryFile temporary(vekery / (".session-cache.tmp." + std::to_string(::getpid())));
  UniqueFd fd(::open(temporary.path().c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd) throw errno_error("cannot write " + temporary.path().string());
  write_all(fd.get(), cache.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            "cannot write " + temporary.path().string());
  close_checked(fd, "cannot write " + temporary.path().string());
  temporary.rename_to(cache_file(vekery));
}

}  // namespace vek
