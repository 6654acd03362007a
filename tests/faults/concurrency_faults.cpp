#include "concurrency_faults.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/file_io.hpp"
#include "common/spool_schema.hpp"
#include "common/sqlite.hpp"
#include "common/system_error.hpp"
#include "common/unique_fd.hpp"

namespace faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each fault widens its window a little, so that overlapping runs meet it in seconds, not hours.
constexpr auto unreserved_window = 30ms;
constexpr auto flagged_window = 150ms;
constexpr auto sentinel_window = 50ms;
constexpr auto busy_hold = 30ms;
constexpr auto torn_window = 50ms;
constexpr auto lock_wait = 2s;
constexpr auto deadlock_window = 30ms;
constexpr auto lease_length = 1s;
// Held before the real hook-check runs, so that a kill planned at 60 ms lands while the lease is
// held at any pace of the machine.
constexpr auto lease_window = 200ms;
// Longer than the latest kill a history plans (100 ms after the start), so a kill of a hook-check
// that holds the lock leaves it behind at any pace of the machine, and a replay finds it again.
constexpr auto lock_hold = 150ms;
// How long a hook-check waits for a lock file made within three calls: ample for a live holder.
constexpr auto narrow_lock_wait = 300ms;

bool runs(const ProductRun& run, std::string_view subcommand) {
  return run.subcommand == subcommand;
}

// The perch whose agent record carries the run's session id.
std::optional<fs::path> session_perch(const ProductRun& run) {
  if (run.session_id.empty()) return std::nullopt;
  const std::string wanted = "\"session_id\":\"" + run.session_id + "\"";
  for (const fs::path& perch : run.perches()) {
    try {
      if (common::read_whole_file(perch / "info.json").find(wanted) != std::string::npos) {
        return perch;
      }
    } catch (const std::exception&) {
      // An unreadable record is no match.
    }
  }
  return std::nullopt;
}

// The recipient's perch of a deliver run, when it is registered.
std::optional<fs::path> recipient_perch(const ProductRun& run) {
  if (run.arguments.size() < 3) return std::nullopt;
  const fs::path perch = run.vekery / run.arguments[1];
  std::error_code error;
  if (!fs::is_regular_file(perch / "info.json", error)) return std::nullopt;
  return perch;
}

struct Pending {
  std::string from;
  std::string body;
};

std::vector<Pending> pending_rows(const fs::path& spool) {
  std::vector<Pending> rows;
  std::error_code error;
  if (!fs::is_regular_file(spool, error)) return rows;
  try {
    common::sqlite::Connection db(spool, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    db.set_busy_timeout(5000);
    common::sqlite::Statement select =
        db.prepare("SELECT from_id, body FROM messages WHERE delivered = 0");
    while (select.step())
      rows.push_back({select.column_text(0), select.column_text(1)});
  } catch (const common::sqlite::Error&) {
    // A spool a deliver is still making: nothing seen yet.
    rows.clear();
  }
  return rows;
}

// Plain enough to go into the reply as it is, in a JSON string and in XML alike.
bool plain(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\' || c == '<' || c == '&') {
      return false;
    }
  }
  return true;
}

void add_to_reply(std::string& reply, const Pending& row) {
  const std::string element = "<message from=\\\"" + row.from + "\\\">" + row.body + "</message>";
  constexpr std::string_view close = "</vek_messages>";
  const std::size_t at = reply.rfind(close);
  if (at != std::string::npos) {
    reply.insert(at, element);
    return;
  }
  reply =
      R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"<vek_messages>)" +
      element + R"(</vek_messages>"}})";
}

// The message on standard input, as the real deliver reads it: one trailing line end dropped.
std::string read_message() {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) common::throw_errno("read the message");
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > (std::size_t{1} << 20) + 2) throw std::runtime_error("message too large");
  }
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

void write_all_to_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return;  // the line is lost, the run goes on
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void touch(const fs::path& path) {
  const common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.is_open()) common::throw_errno(path.string());
}

bool busy(const common::sqlite::Error& error) {
  return (error.code() & 0xff) == SQLITE_BUSY || (error.code() & 0xff) == SQLITE_LOCKED;
}

// One try at storing the message as the real deliver does, in one transaction.
void store_once(const fs::path& spool, const std::string& from, const std::string& body,
                int busy_timeout_ms, std::chrono::milliseconds hold, bool synced) {
  common::sqlite::Connection db(spool, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE);
  db.set_busy_timeout(busy_timeout_ms);
  db.execute("PRAGMA journal_mode = WAL");
  if (!synced) db.execute("PRAGMA synchronous = OFF");
  common::sqlite::Transaction transaction(db, "BEGIN IMMEDIATE");
  // The schema the real vek creates and accepts.
  db.execute(common::spool_schema::create_messages);
  common::sqlite::Statement insert = db.prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)");
  insert.bind_text(1, from);
  insert.bind_text(2, body);
  insert.bind_int64(3, static_cast<std::int64_t>(std::time(nullptr)));
  insert.step();
  std::this_thread::sleep_for(hold);
  transaction.commit();
}

// Stores the message as the real deliver does; `busy_timeout_ms` 0 does not wait for another
// writer, `hold` keeps the write lock a while before the commit. Senders that find no spool yet
// race to create it and turn on its log, and SQLite answers some of those races with "database is
// locked" at once instead of waiting out the busy timeout, so the store is tried again until that
// timeout has passed: only a fault's own deed may lose or corrupt a message, never this stand-in
// for the real store. `synced` false: the commit is not synced (SQLite's synchronous = OFF).
void store(const fs::path& spool, const std::string& from, const std::string& body,
           int busy_timeout_ms, std::chrono::milliseconds hold, bool synced = true) {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  for (;;) {
    try {
      return store_once(spool, from, body, busy_timeout_ms, hold, synced);
    } catch (const common::sqlite::Error& error) {
      if (!busy(error) || std::chrono::steady_clock::now() >= give_up) throw;
    }
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace

void check_shows_unreserved(ProductRun& run, const RealProduct& real_product) {
  const std::optional<fs::path> perch = runs(run, "hook-check") ? session_perch(run) : std::nullopt;
  if (!perch) return real_product(run);
  const std::vector<Pending> seen = pending_rows(*perch / "spool.db");
  std::this_thread::sleep_for(unreserved_window);
  real_product(run);
  for (const Pending& row : seen) {
    if (run.stdout_bytes.find(row.body) == std::string::npos && plain(row.body) &&
        plain(row.from)) {
      add_to_reply(run.stdout_bytes, row);
    }
  }
}

void check_flags_before_reply(ProductRun& run, const RealProduct& real_product) {
  // The real hook has flagged its rows by the time it returns; the reply goes out only after.
  real_product(run);
  if (runs(run, "hook-check") && !run.stdout_bytes.empty())
    std::this_thread::sleep_for(flagged_window);
}

void check_leaves_stale_lock(ProductRun& run, const RealProduct& real_product) {
  if (!runs(run, "hook-check") || !fs::is_directory(run.vekery)) return real_product(run);
  const fs::path lock = run.vekery / ".hook-check.lock";
  const auto give_up = std::chrono::steady_clock::now() + lock_wait;
  for (;;) {
    const common::UniqueFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.is_open()) break;
    if (errno != EEXIST) common::throw_errno(lock.string());
    if (std::chrono::steady_clock::now() >= give_up) {
      run.stderr_bytes = "vek: the spool is locked by another hook-check\n";
      run.exit_code = 1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  real_product(run);
  std::this_thread::sleep_for(lock_hold);
  fs::remove(lock);
}

void deliver_raises_sentinel_first(ProductRun& run, const RealProduct& real_product) {
  const std::optional<fs::path> perch = runs(run, "deliver") ? recipient_perch(run) : std::nullopt;
  if (!perch) return real_product(run);
  const std::string body = read_message();
  touch(*perch / ".has-messages");
  std::this_thread::sleep_for(sentinel_window);
  store(*perch / "spool.db", run.arguments[2], body, 5000, 0ms);
  run.exit_code = 0;
}

void deliver_stores_body_in_two_commits(ProductRun& run, const RealProduct& real_product) {
  const std::optional<fs::path> perch = runs(run, "deliver") ? recipient_perch(run) : std::nullopt;
  if (!perch) return real_product(run);
  const std::string body = read_message();
  const fs::path spool = *perch / "spool.db";
  store(spool, run.arguments[2], body.substr(0, body.size() / 2), 5000, 0ms);
  touch(*perch / ".has-messages");
  std::this_thread::sleep_for(torn_window);
  common::sqlite::Connection db(
      spool, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE);
  db.set_busy_timeout(5000);
  common::sqlite::Statement complete =
      db.prepare("UPDATE messages SET body = ?1 WHERE id = (SELECT max(id) FROM messages)");
  complete.bind_text(1, body);
  complete.step();
  touch(*perch / ".has-messages");
  run.exit_code = 0;
}

void check_locks_between_calls(ProductRun& run, const RealProduct& real_product) {
  if (!runs(run, "hook-check") || !fs::is_directory(run.vekery)) return real_product(run);
  const fs::path lock = run.vekery / ".hook-check-start.lock";
  const auto give_up = std::chrono::steady_clock::now() + narrow_lock_wait;
  for (;;) {
    const common::UniqueFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.is_open()) {
      const std::string pid = std::to_string(::getpid());
      if (::write(fd.get(), pid.data(), pid.size()) < 0 || ::fsync(fd.get()) != 0) {
        run.stderr_bytes = "vek: cannot write " + lock.string() + "\n";
      }
      break;
    }
    if (errno != EEXIST) common::throw_errno(lock.string());
    if (std::chrono::steady_clock::now() >= give_up) {
      run.stderr_bytes = "vek: the start is locked by another hook-check\n";
      run.exit_code = 1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  fs::remove(lock);
  // The real hook-check in this process's place: a kill after its flagging then loses nothing
  // that the real vek would not lose.
  if (!run.stderr_bytes.empty()) write_all_to_stderr(run.stderr_bytes);
  run.become_real_product();
  common::throw_errno("exec the real vek");
}

void deliver_fails_after_commit(ProductRun& run, const RealProduct& real_product) {
  const std::optional<fs::path> perch = runs(run, "deliver") ? recipient_perch(run) : std::nullopt;
  if (!perch) {
    // The hooks are the real vek's own: a failed write of a reply handed on by us would lose
    // what the real hook had flagged, a fault of ours and not the one sought.
    run.become_real_product();
    common::throw_errno("exec the real vek");
  }
  real_product(run);
  if (run.exit_code != 0) return;
  const common::UniqueFd directory(::open(perch->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.is_open() || ::fsync(directory.get()) != 0) {
    run.stderr_bytes = "vek: cannot sync " + perch->string() + ": " + common::error_text(errno) +
                       "; nothing was stored\n";
    run.exit_code = 1;
  }
}

void deliver_drops_when_busy(ProductRun& run, const RealProduct& real_product) {
  const std::optional<fs::path> perch = runs(run, "deliver") ? recipient_perch(run) : std::nullopt;
  if (!perch) return real_product(run);
  const std::string body = read_message();
  try {
    store(*perch / "spool.db", run.arguments[2], body, 0, busy_hold);
  } catch (const common::sqlite::Error& error) {
    if (!busy(error)) throw;
    run.exit_code = 0;  // dropped, and nobody hears of it
    return;
  }
  touch(*perch / ".has-messages");
  run.exit_code = 0;
}

namespace {

// An exclusive flock on `path`, waited for without a bound; released when the process ends.
common::UniqueFd lock_for_good(const fs::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.is_open()) common::throw_errno(path.string());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) common::throw_errno("flock " + path.string());
  }
  return fd;
}

}  // namespace

void check_and_deliver_deadlock(ProductRun& run, const RealProduct& real_product) {
  const bool check = runs(run, "hook-check");
  if ((!check && !runs(run, "deliver")) || !fs::is_directory(run.vekery)) return real_product(run);
  const fs::path first = run.vekery / (check ? ".spool.lock" : ".sentinel.lock");
  const fs::path second = run.vekery / (check ? ".sentinel.lock" : ".spool.lock");
  const common::UniqueFd held = lock_for_good(first);
  std::this_thread::sleep_for(deadlock_window);
  const common::UniqueFd both = lock_for_good(second);
  real_product(run);
}

void idle_lowers_sentinel_while_pending(ProductRun& run, const RealProduct& real_product) {
  const std::optional<fs::path> perch = session_perch(run);
  std::error_code error;
  if (perch && runs(run, "hook-check") && fs::is_regular_file(*perch / "spool.db", error)) {
    touch(*perch / ".has-messages");  // so the real hook-check always reads the spool
  }
  real_product(run);
  if (perch && runs(run, "hook-idle")) fs::remove(*perch / ".has-messages");
}

void check_shows_one_per_run(ProductRun& run, const RealProduct& real_product) {
  const std::optional<fs::path> perch = runs(run, "hook-check") ? session_perch(run) : std::nullopt;
  if (!perch) return real_product(run);
  // One such hook-check at a time: it alone sets rows aside, so any row set aside when it starts
  // is a killed one's, and goes back to pending.
  const common::UniqueFd turn = lock_for_good(*perch / ".one-per-run.lock");
  const fs::path spool = *perch / "spool.db";
  std::error_code error;
  if (!fs::is_regular_file(spool, error)) return real_product(run);
  common::sqlite::Connection db(
      spool, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE);
  db.set_busy_timeout(5000);
  db.execute("UPDATE messages SET delivered = 0 WHERE delivered = 2");
  // Every pending row but the oldest is set aside (delivered 2, which the real hook-check does
  // not take for pending), the real hook-check hands that one out, and the rest come back.
  db.execute(
      "UPDATE messages SET delivered = 2 WHERE delivered = 0 AND id > (SELECT min(id) FROM "
      "messages WHERE delivered = 0)");
  real_product(run);
  db.execute("UPDATE messages SET delivered = 0 WHERE delivered = 2");
  common::sqlite::Statement left = db.prepare("SELECT count(*) FROM messages WHERE delivered = 0");
  if (left.step() && left.column_int64(0) > 0) touch(*perch / ".has-messages");
}

void check_leases_for_a_second(ProductRun& run, const RealProduct& real_product) {
  const std::optional<fs::path> perch = runs(run, "hook-check") ? session_perch(run) : std::nullopt;
  if (!perch) return real_product(run);
  const fs::path lease = *perch / ".lease";
  struct stat taken {};
  if (::stat(lease.c_str(), &taken) == 0) {
    const auto since_taken =
        std::chrono::system_clock::now() -
        std::chrono::system_clock::time_point(std::chrono::seconds(taken.st_mtim.tv_sec) +
                                              std::chrono::nanoseconds(taken.st_mtim.tv_nsec));
    if (since_taken < lease_length) {
      run.exit_code = 0;  // reserved by another hook-check: nothing to show now
      return;
    }
    fs::remove(lease);  // a dead holder's, run out
  }
  const common::UniqueFd holder(
      ::open(lease.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!holder.is_open()) {
    if (errno != EEXIST) common::throw_errno(lease.string());
    run.exit_code = 0;  // taken by another hook-check just now
    return;
  }
  std::this_thread::sleep_for(lease_window);
  real_product(run);
  fs::remove(lease);
}

void deliver_syncs_nothing(ProductRun& run, const RealProduct& /*real_product*/) {
  const std::optional<fs::path> perch = runs(run, "deliver") ? recipient_perch(run) : std::nullopt;
  if (!perch) {
    // The hooks are the real vek's own, with no hand-on of ours after them.
    run.become_real_product();
    common::throw_errno("exec the real vek");
  }
  const std::string body = read_message();
  store(*perch / "spool.db", run.arguments[2], body, 5000, 0ms, false);
  touch(*perch / ".has-messages");
  run.exit_code = 0;
}

void deliver_renames_unsynced(ProductRun& run, const RealProduct& real_product) {
  if (runs(run, "hook-check")) {
    // The real hook lowers the sentinel when its spool holds nothing, whatever came into the
    // inbox meanwhile: raised again while a message file waits, so that only the power cut loses
    // one of these. Its reply goes out as it writes it, so a kill between its end and ours
    // loses nothing either.
    run.output_passes_through = true;
    real_product(run);
    const std::optional<fs::path> perch = session_perch(run);
    if (!perch) return;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(*perch / "inbox", error)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".msg") && !name.starts_with(".")) {
        touch(*perch / ".has-messages");
        break;
      }
    }
    return;
  }
  const std::optional<fs::path> perch = runs(run, "deliver") ? recipient_perch(run) : std::nullopt;
  if (!perch) {
    run.become_real_product();
    common::throw_errno("exec the real vek");
  }
  const std::string body = read_message();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string name =
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "-" +
      std::to_string(::getpid()) + ".msg";
  const fs::path written = *perch / "inbox" / ("." + name + ".part");
  common::write_whole_file(written, "__REPLY_TO__:" + run.arguments[2] + "\n" + body);
  // No fsync of the file before the rename: the name is there, its content may not be.
  fs::rename(written, *perch / "inbox" / name);
  touch(*perch / ".has-messages");
  run.exit_code = 0;
}

}  // namespace faults
