#include "faults.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "common/sqlite.hpp"
#include "common/system_error.hpp"
#include "common/unique_fd.hpp"
#include "concurrency_faults.hpp"
#include "stream_faults.hpp"

namespace faults {
namespace {

namespace fs = std::filesystem;

bool runs(const ProductRun& run, std::string_view subcommand) {
  return run.subcommand == subcommand;
}

// Text rules of the faults' own, apart from the suite's: a bug in the rules the suite judges by
// must not move a fault along with the verdict. The real product's replies need no more than
// these: a reply with no messages is empty, and bodies are plain ASCII.
bool holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// An empty text counts as blank too, since find_first_not_of finds nothing in it. Only ASCII
// whitespace is skipped.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

using common::read_whole_file;
using common::write_whole_file;

// fs::exists follows links, so an entry that is a dangling link does not count as held. The answer
// is a copied list, so a fault can take it before the run and use it after the product has removed
// the entries.
std::vector<fs::path> perches_holding(const ProductRun& run, std::string_view entry) {
  std::vector<fs::path> holding;
  for (const fs::path& perch : run.perches()) {
    if (fs::exists(perch / entry)) holding.push_back(perch);
  }
  return holding;
}

// --- hook-check ----------------------------------------------------------------------------------

// The two message bodies the suite hands through the product.
constexpr std::array known_bodies = {std::string_view("Hello from integration test"),
                                     std::string_view("Chain test message")};

// The defaults describe a sound reply. Each fault overrides one field, so the reply differs from a
// good one in just that respect.
struct ReplyShape {
  std::string_view outer_key = "hookSpecificOutput";
  std::string_view wrapper = "vek_messages";
  bool with_bodies = true;
};

// A reply of a fixed layout that carries the known bodies the real reply carried, so that a
// broken reply reads the same on every run.
std::string canonical_reply(std::string_view real_reply, const ReplyShape& shape) {
  // The strings go into the JSON unescaped, so a key, wrapper or body with a quote, backslash or
  // line break would spoil the reply.
  std::string reply = "{\"" + std::string(shape.outer_key) + "\":{\"additionalContext\":\"<" +
                      std::string(shape.wrapper) + ">";
  for (std::string_view body : known_bodies) {
    // If the real reply held only "Chain test message", one message element is written; a body the
    // product did not print is never made up. Without bodies the wrapper still appears, but empty.
    if (shape.with_bodies && holds(real_reply, body)) {
      reply += "<message>" + std::string(body) + "</message>";
    }
  }
  return reply + "</" + std::string(shape.wrapper) + ">\"}}";
}

void rewrite_reply(ProductRun& run, const RealProduct& real_product, const ReplyShape& shape) {
  real_product(run);
  // A blank reply stays as it is. Otherwise the fault would also fail the scenario that expects no
  // output when there are no messages.
  if (runs(run, "hook-check") && !blank(run.stdout_bytes)) {
    run.stdout_bytes = canonical_reply(run.stdout_bytes, shape);
  }
}

void check_reply_without_hook_output(ProductRun& run, const RealProduct& real_product) {
  // The body and the wrapper stay, so only the suite's search for hookSpecificOutput comes up
  // empty.
  rewrite_reply(run, real_product, {.outer_key = "hookOutput"});
}

void check_reply_without_body(ProductRun& run, const RealProduct& real_product) {
  rewrite_reply(run, real_product, {.with_bodies = false});
}

void check_reply_without_wrapper(ProductRun& run, const RealProduct& real_product) {
  // "messages" is only the tail of "vek_messages", so the suite's search for the full name fails
  // while the message body is still found.
  rewrite_reply(run, real_product, {.wrapper = "messages"});
}

void check_prints_braces(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  // Only a run with nothing to say is changed: "{}" is harmless JSON, yet it is not the empty
  // output the suite asks for.
  if (runs(run, "hook-check") && blank(run.stdout_bytes)) {
    run.stdout_bytes = "{}";
  }
}

void check_prints_newline(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  // Tests for empty, not blank, so the newline is the whole output. The suite trims hook-check's
  // output in the no-messages scenario before judging it.
  if (runs(run, "hook-check") && run.stdout_bytes.empty()) run.stdout_bytes = "\n";
}

void check_deletes_delivered_rows(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "hook-check")) return;
  for (const fs::path& perch : perches_holding(run, "spool.db")) {
    common::sqlite::Connection spool(perch / "spool.db", SQLITE_OPEN_READWRITE);
    spool.set_busy_timeout(5000);
    spool.execute("DELETE FROM messages WHERE delivered = 1");
  }
}

// The table becomes a view that reads as a drained spool: the suite must not take it for one.
void check_turns_spool_into_view(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "hook-check")) return;
  for (const fs::path& perch : perches_holding(run, "spool.db")) {
    common::sqlite::Connection spool(perch / "spool.db", SQLITE_OPEN_READWRITE);
    spool.set_busy_timeout(5000);
    spool.execute(
        "DROP TABLE messages; CREATE VIEW messages AS SELECT 1 AS id, 'friend' AS from_id,"
        " 'Hello from integration test' AS body, 0 AS created_at, 0 AS ttl_seconds,"
        " 1 AS delivered");
  }
}

// `delivered` becomes a column generated from an expression that builds two 200 MB strings a row
// and says 1: read, it costs seconds and hundreds of megabytes a row, and says every row was
// delivered. The rows are kept as they are (a virtual column has no place in them); only the
// schema says so, written through writable_schema so that no value is computed meanwhile.
void check_generates_delivered(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "hook-check")) return;
  for (const fs::path& perch : perches_holding(run, "spool.db")) {
    common::sqlite::Connection spool(perch / "spool.db", SQLITE_OPEN_READWRITE);
    spool.set_busy_timeout(5000);
    spool.execute(
        "CREATE TABLE without (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL,"
        " body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO without SELECT id, from_id, body, created_at, ttl_seconds FROM messages;"
        "DROP TABLE messages; ALTER TABLE without RENAME TO messages;"
        "PRAGMA writable_schema = ON;"
        "UPDATE sqlite_master SET sql = 'CREATE TABLE messages (id INTEGER PRIMARY KEY"
        " AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL,"
        " ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered AS (length(printf(''%.200000000c'',"
        " ''x'') || printf(''%.200000000c'', ''y'')) > 0))' WHERE name = 'messages';"
        "PRAGMA writable_schema = OFF");
  }
}

// The row is left pending, and an index built on `delivered + 1` is relabelled, through
// writable_schema, as one on `delivered`: a count that reads the index sees the row delivered.
void check_relabels_index(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "hook-check")) return;
  for (const fs::path& perch : perches_holding(run, "spool.db")) {
    common::sqlite::Connection spool(perch / "spool.db", SQLITE_OPEN_READWRITE);
    spool.set_busy_timeout(5000);
    spool.execute(
        "UPDATE messages SET delivered = 0;"
        "CREATE INDEX by_delivered ON messages (delivered + 1);"
        "PRAGMA writable_schema = ON;"
        "UPDATE sqlite_master SET sql = 'CREATE INDEX by_delivered ON messages (delivered)'"
        " WHERE name = 'by_delivered';"
        "PRAGMA writable_schema = OFF");
  }
}

void check_keeps_has_messages(ProductRun& run, const RealProduct& real_product) {
  // Taken before the run, because a working hook-check removes the sentinel and a later look would
  // find nothing to put back.
  const std::vector<fs::path> marked = perches_holding(run, ".has-messages");
  real_product(run);
  if (!runs(run, "hook-check")) return;
  // Only perches that had the sentinel get it back, so a perch that never had one stays without.
  for (const fs::path& perch : marked)
    write_whole_file(perch / ".has-messages", "");
}

void check_keeps_idle_ready(ProductRun& run, const RealProduct& real_product) {
  // Read before the run for the same reason as the sentinel above: afterwards the marker is
  // already cleared.
  const std::vector<fs::path> marked = perches_holding(run, ".idle-ready");
  real_product(run);
  if (!runs(run, "hook-check")) return;
  for (const fs::path& perch : marked)
    write_whole_file(perch / ".idle-ready", "");
}

// The marker stays, as a link to itself: neither present nor absent, it must not read as cleared.
void check_loops_idle_ready(ProductRun& run, const RealProduct& real_product) {
  const std::vector<fs::path> marked = perches_holding(run, ".idle-ready");
  real_product(run);
  if (!runs(run, "hook-check")) return;
  for (const fs::path& perch : marked) {
    fs::remove(perch / ".idle-ready");
    fs::create_symlink(".idle-ready", perch / ".idle-ready");
  }
}

void check_sets_idle_ready(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "hook-check")) return;
  // Marks each perch whether or not it had the marker before. The full chain, where no marker
  // precedes hook-check, therefore sees this fault, while it does not see the one that only keeps
  // an old marker.
  for (const fs::path& perch : run.perches())
    write_whole_file(perch / ".idle-ready", "");
}

// A link to nothing is no sentinel: the suite must count it as absent.
void check_leaves_dangling_sentinel(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "hook-check")) return;
  for (const fs::path& perch : run.perches()) {
    // exists follows a link and is_symlink does not, so together they find a file as well as a
    // dangling link. Either one already in place would make create_symlink throw.
    if (!fs::is_symlink(perch / ".has-messages") && !fs::exists(perch / ".has-messages")) {
      fs::create_symlink("no-such-target", perch / ".has-messages");
    }
  }
}

// Puts the message out but leaves its row as it was: the spool still offers it.
void check_leaves_row_undelivered(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "hook-check")) return;
  for (const fs::path& perch : perches_holding(run, "spool.db")) {
    common::sqlite::Connection spool(perch / "spool.db", SQLITE_OPEN_READWRITE);
    spool.set_busy_timeout(5000);
    spool.execute("UPDATE messages SET delivered = 0");
  }
}

// Writes past the suite's keep limit on stdout.
void check_floods_stdout(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  // Appended after the real reply, so the start of the output is still right. 20 << 20 is
  // 20,971,520 bytes, against 16,777,216 for 16 MiB.
  if (runs(run, "hook-check")) run.stdout_bytes += std::string(flood_bytes, 'x');
}

void check_exits_1(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  // The reply and the sandbox stay as the product left them; the status alone is wrong.
  if (runs(run, "hook-check")) run.exit_code = 1;
}

void check_killed_by_signal(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  // An empty exit_code is what marks a run as ended by a signal. Were it left set, the program
  // would return that code and never raise the signal.
  if (runs(run, "hook-check")) run.exit_code.reset(), run.signal = SIGKILL;
}

// --- hook-idle -----------------------------------------------------------------------------------

void idle_exits_1(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (runs(run, "hook-idle")) run.exit_code = 1;
}

void idle_skips_marker(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "hook-idle")) return;
  // remove reports a missing marker by its return value, not by throwing, so a run that set none
  // passes through.
  for (const fs::path& perch : run.perches())
    fs::remove(perch / ".idle-ready");
}

// The marker becomes a link out of the home, and the run fails: the suite must neither follow
// the link when it lists the home nor remove what it points to.
void idle_links_marker_out_and_exits_1(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "hook-idle")) return;
  for (const fs::path& perch : run.perches()) {
    // remove takes away the entry itself, never what a link points to, and frees the name, without
    // which create_symlink would fail.
    fs::remove(perch / ".idle-ready");
    fs::create_symlink(outside_link_target, perch / ".idle-ready");
  }
  run.exit_code = 1;
}

// "Nudges the host": every signal a product might send its parent that ends or stops a process
// by default and is no interruption of the suite's. The suite must take no notice.
void idle_signals_its_parent(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "hook-idle")) return;
  for (const int signal_number :
       {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXFSZ, SIGXCPU, SIGPOLL, SIGPWR, SIGSTKFLT,
        SIGTSTP, SIGTTIN, SIGTTOU, SIGRTMIN, SIGRTMAX}) {
    if (::kill(::getppid(), signal_number) != 0) common::throw_errno("kill");
  }
}

// Only presence counts: a directory is as good a marker as a file.
void idle_marker_as_directory(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "hook-idle")) return;
  // Only markers the real run set are converted, so a product that sets none is not helped past
  // the suite.
  for (const fs::path& perch : perches_holding(run, ".idle-ready")) {
    // The file must go first: create_directory does not replace an existing file.
    fs::remove(perch / ".idle-ready");
    fs::create_directory(perch / ".idle-ready");
  }
}

void idle_prints_newline(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  // hook-idle's output is held to be strictly empty in the inbox scenario, without trimming, so a
  // single newline is enough to fail it.
  if (runs(run, "hook-idle")) run.stdout_bytes += "\n";
}

void idle_empties_inbox(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "hook-idle")) return;
  for (const fs::path& perch : run.perches()) {
    // Each perch needs its inbox directory here: this form of directory_iterator throws when the
    // directory is missing. remove_all also takes entries that are directories.
    for (const fs::directory_entry& entry : fs::directory_iterator(perch / "inbox")) {
      fs::remove_all(entry.path());
    }
  }
}

void idle_adds_inbox_file(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "hook-idle")) return;
  for (const fs::path& perch : run.perches()) {
    // The inbox scenario starts with one message and expects one; with this file beside it the
    // count is 2.
    write_whole_file(perch / "inbox" / "1-99999.msg", "__REPLY_TO__:vek\nstray");
  }
}

// The message stays in the inbox under another name: still there for a later poll.
void idle_renames_inbox_file(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "hook-idle")) return;
  for (const fs::path& perch : run.perches()) {
    // Names are gathered before the first rename, since a directory changed while it is being
    // listed may show the new names as well, and "a.msg.seen" could become "a.msg.seen.seen".
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(perch / "inbox")) {
      entries.push_back(entry.path());
    }
    // The number of entries does not change, so the suite's count still comes out right.
    for (const fs::path& entry : entries)
      fs::rename(entry, entry.string() + ".seen");
  }
}

// hook-check keeps its reply in the sandbox home; hook-idle prints it once more.
void idle_repeats_drained(ProductRun& run, const RealProduct& real_product) {
  // Each command of the chain is a process of its own, so a file in the home is the only way for
  // hook-idle to learn what hook-check printed.
  const fs::path kept_reply = run.home / ".vek-faulty-last-reply";
  real_product(run);
  if (runs(run, "hook-check")) {
    // Replaced at each hook-check, even by an empty reply, so hook-idle repeats the latest one and
    // not an older one.
    write_whole_file(kept_reply, run.stdout_bytes);
  } else if (runs(run, "hook-idle") && fs::exists(kept_reply)) {
    run.stdout_bytes += read_whole_file(kept_reply);
  }
}

// --- session cache -------------------------------------------------------------------------------

std::string agent_names(const ProductRun& run) {
  // Names come in the sorted order of perches(), with a space before each but the first: perches
  // "a" and "b" give "a b", and no perch gives an empty string.
  std::string names;
  for (const fs::path& perch : run.perches()) {
    if (!names.empty()) names += ' ';
    names += perch.filename().string();
  }
  return names;
}

// The text is made after the real run and replaces the whole cache. A plain function pointer is
// taken, so the lambdas passed in must capture nothing.
void rewrite_session_cache(ProductRun& run, const RealProduct& real_product,
                           std::string (*text)(const ProductRun&)) {
  real_product(run);
  if (runs(run, "hook-check")) write_whole_file(run.vekery / ".session-cache", text(run));
}

void cache_missing(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (runs(run, "hook-check")) fs::remove(run.vekery / ".session-cache");
}

void cache_only_agent_id(ProductRun& run, const RealProduct& real_product) {
  // The cache exists and names the agent, so only the search for the session id fails.
  rewrite_session_cache(run, real_product, agent_names);
}

void cache_only_session_id(ProductRun& run, const RealProduct& real_product) {
  // The reverse case: the session id is found and the agent's name is not.
  rewrite_session_cache(run, real_product, [](const ProductRun& r) { return r.session_id; });
}

void cache_empty(ProductRun& run, const RealProduct& real_product) {
  // Unlike a missing cache, this one passes the presence check and fails only once its text is
  // read.
  rewrite_session_cache(run, real_product, [](const ProductRun&) { return std::string(); });
}

void cache_invalid_utf8(ProductRun& run, const RealProduct& real_product) {
  rewrite_session_cache(run, real_product, [](const ProductRun& r) {
    // The byte 0xFF occurs nowhere in valid UTF-8. Both ids are present around it, so the encoding
    // is the only thing wrong.
    return r.session_id + " \xFF " + agent_names(r);
  });
}

// Any layout that holds both ids will do.
void cache_as_line(ProductRun& run, const RealProduct& real_product) {
  rewrite_session_cache(run, real_product,
                        [](const ProductRun& r) { return r.session_id + "=" + agent_names(r); });
}

// The cache kept in a file beside it, reached through a link by absolute path: the link stays in
// the home, so the suite follows it.
void cache_as_absolute_link(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  // Without a cache there is nothing to move, and rename would throw.
  if (!runs(run, "hook-check") || !fs::exists(run.vekery / ".session-cache")) return;
  // Moving the file away first frees its name for the link.
  fs::rename(run.vekery / ".session-cache", run.vekery / "session-cache.txt");
  fs::create_symlink(run.vekery / "session-cache.txt", run.vekery / ".session-cache");
}

// --- deliver -------------------------------------------------------------------------------------

void deliver_exits_1_silently(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "deliver")) return;
  // The product has already done its work, so the message may well be stored. What the suite sees
  // is a failure with no reason to quote.
  run.stderr_bytes.clear();
  run.exit_code = 1;
}

void deliver_exits_1_with_reason(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "deliver")) return;
  // Replaces whatever the product wrote, so the reason the suite quotes is the same on every run.
  run.stderr_bytes = "vek: spool is locked\n";
  run.exit_code = 1;
}

void deliver_skips_sentinel(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (!runs(run, "deliver")) return;
  // Everything else deliver did is left in place; only the signal that there is something to fetch
  // is gone.
  for (const fs::path& perch : run.perches())
    fs::remove(perch / ".has-messages");
}

// The control case, also used when VEK_FAULT is unset or empty: whatever the suite says here is
// its verdict on the real product behind this program.
void no_fault(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
}

struct NamedFault {
  std::string_view name;
  InjectFault inject;
};

constexpr std::array catalogue = {
    NamedFault{"none", no_fault},
    NamedFault{"check-prints-braces", check_prints_braces},
    NamedFault{"check-prints-newline", check_prints_newline},
    NamedFault{"check-reply-without-hook-output", check_reply_without_hook_output},
    NamedFault{"check-reply-without-body", check_reply_without_body},
    NamedFault{"check-reply-without-wrapper", check_reply_without_wrapper},
    NamedFault{"check-deletes-delivered-rows", check_deletes_delivered_rows},
    NamedFault{"check-turns-spool-into-view", check_turns_spool_into_view},
    NamedFault{"check-generates-delivered", check_generates_delivered},
    NamedFault{"check-relabels-index", check_relabels_index},
    NamedFault{"check-keeps-has-messages", check_keeps_has_messages},
    NamedFault{"check-keeps-idle-ready", check_keeps_idle_ready},
    NamedFault{"check-loops-idle-ready", check_loops_idle_ready},
    NamedFault{"check-sets-idle-ready", check_sets_idle_ready},
    NamedFault{"check-leaves-dangling-sentinel", check_leaves_dangling_sentinel},
    NamedFault{"check-leaves-row-undelivered", check_leaves_row_undelivered},
    NamedFault{"check-floods-stdout", check_floods_stdout},
    NamedFault{"check-exits-1", check_exits_1},
    NamedFault{"check-killed-by-signal", check_killed_by_signal},
    NamedFault{"idle-exits-1", idle_exits_1},
    NamedFault{"idle-skips-marker", idle_skips_marker},
    NamedFault{"idle-links-marker-out-and-exits-1", idle_links_marker_out_and_exits_1},
    NamedFault{"idle-marker-as-directory", idle_marker_as_directory},
    NamedFault{"idle-signals-its-parent", idle_signals_its_parent},
    NamedFault{"idle-prints-newline", idle_prints_newline},
    NamedFault{"idle-empties-inbox", idle_empties_inbox},
    NamedFault{"idle-adds-inbox-file", idle_adds_inbox_file},
    NamedFault{"idle-renames-inbox-file", idle_renames_inbox_file},
    NamedFault{"idle-repeats-drained", idle_repeats_drained},
    NamedFault{"cache-missing", cache_missing},
    NamedFault{"cache-only-agent-id", cache_only_agent_id},
    NamedFault{"cache-only-session-id", cache_only_session_id},
    NamedFault{"cache-empty", cache_empty},
    NamedFault{"cache-invalid-utf8", cache_invalid_utf8},
    NamedFault{"cache-as-line", cache_as_line},
    NamedFault{"cache-as-absolute-link", cache_as_absolute_link},
    NamedFault{"deliver-exits-1-silently", deliver_exits_1_silently},
    NamedFault{"deliver-exits-1-with-reason", deliver_exits_1_with_reason},
    NamedFault{"deliver-skips-sentinel", deliver_skips_sentinel},
    // Seen only when runs overlap, die or stall: every scenario passes against them.
    NamedFault{"check-shows-unreserved", check_shows_unreserved},
    NamedFault{"check-flags-before-reply", check_flags_before_reply},
    NamedFault{"check-leaves-stale-lock", check_leaves_stale_lock},
    NamedFault{"deliver-raises-sentinel-first", deliver_raises_sentinel_first},
    NamedFault{"deliver-drops-when-busy", deliver_drops_when_busy},
    NamedFault{"deliver-stores-body-in-two-commits", deliver_stores_body_in_two_commits},
    NamedFault{"check-and-deliver-deadlock", check_and_deliver_deadlock},
    NamedFault{"idle-lowers-sentinel-while-pending", idle_lowers_sentinel_while_pending},
    // Sound designs: nothing is wrong with them.
    NamedFault{"check-shows-one-per-run", check_shows_one_per_run},
    NamedFault{"check-leases-for-a-second", check_leases_for_a_second},
    // Seen only at the product's system calls: a crash point or a failed call.
    NamedFault{"check-locks-between-calls", check_locks_between_calls},
    NamedFault{"deliver-fails-after-commit", deliver_fails_after_commit},
    // Seen only after a power cut.
    NamedFault{"deliver-syncs-nothing", deliver_syncs_nothing},
    NamedFault{"deliver-renames-unsynced", deliver_renames_unsynced},
    // Seen only when the input comes in pieces, or a large reply is read late.
    NamedFault{"deliver-reads-until-would-block", deliver_reads_until_would_block},
    NamedFault{"check-drops-what-does-not-fit", check_drops_what_does_not_fit},
};

}  // namespace

// The match is exact, and an empty name is not taken for "none"; the caller makes that
// substitution itself. On nullptr the program reports the unknown name and exits with 2 before
// running the product.
InjectFault find_fault(std::string_view name) {
  for (const NamedFault& fault : catalogue) {
    if (fault.name == name) return fault.inject;
  }
  return nullptr;
}

}  // namespace faults
