// The product command runner: starts vek in a sandbox home and captures what it does.
//
// What the suite relies on of the product (vek is not part of the suite; the suite only starts
// it and judges what it leaves behind):
// - Every run finds HOME, USERPROFILE and KIV_HOME pointing into the sandbox home, the agent
//   host's files (.zizave/settings.json, .zizave/LIVE_AGENT_IDS.json) and exactly one
//   registered agent whose info.json carries the run's session id.
// - `vek hook-check` (VEK_SESSION_ID set, {"session_id":...} on stdin) exits 0 and acts on the
//   perch of the agent with that session id. With nothing waiting its stdout is empty once
//   trimmed. With one pending row in the perch's spool.db it prints "hookSpecificOutput", the
//   body and "vek_messages", keeps the row but sets `delivered` = 1, and removes .has-messages.
//   It leaves no .idle-ready behind, and writes .kiv/vekery/.session-cache holding the session
//   id and the agent name. A message given to `deliver` appears in its output.
// - `vek hook-idle` (the same, with "hook_event_name":"Stop" after the session id) exits 0 and
//   creates .idle-ready. When a message file waits in inbox it prints nothing at all and leaves
//   the file there. A message hook-check already put out is not put out again.
// - `vek deliver RECIPIENT SENDER` (message on stdin, no VEK_SESSION_ID at all)
//   exits 0 and creates .has-messages in the recipient's perch; the next hook-check for the
//   recipient's session puts the message out.
// - The product accepts what the suite lays itself: a `messages` table it did not create, a row
//   with created_at 0 and ttl_seconds 0 that counts as deliverable, zero-byte markers, and inbox
//   message files as the scenarios write them.
// Everything else (how deliver stores a message, reply layout beyond the named texts, the cache
// and marker layout) is the product's own business; stderr is read only to quote a failed
// deliver.
//
// What the runner does with a hung or hostile product (every run goes through launch.hpp, which
// the explorer shares):
// - Each run has 30 s. At that bound the product's whole process group is killed (SIGKILL),
//   the product is reaped, and the test fails with "failed to wait on hook-check: timed out
//   after 30 s" ("failed to wait on hook-idle: ...", "deliver failed: timed out after 30 s").
//   A product that exits while a process it started still holds its output open is waited for
//   until end of file or the bound, then treated the same way.
// - A product that exits without reading its input is not a failure: the rest of the input is
//   dropped and its output collected. SIGPIPE never reaches the suite.
// - Output is drained from both streams at once, so flooding either cannot stall the run; the
//   first 16 MiB of each stream are kept, the rest is counted and dropped ("N bytes not kept"
//   where a message quotes it). Invalid UTF-8 becomes U+FFFD, never a failure.
// - Every run, however it ends, goes into the transcript of the test (test_transcript.hpp),
//   with the changes it made to the home, listed just before and after it.
// - However a run ends, the product's process group is killed before the product is reaped, so
//   nothing the product left in its group outlives the run.
// - The product gets only descriptors 0-2, a session (and so a process group) of its own without
//   a controlling terminal, default signal dispositions and an empty signal mask. It runs in
//   .hook-chain-cwd inside the home (never the suite's working directory; what it leaves there
//   is among the run's home changes) and sees no VEK_* variable of the suite's. The suite's own
//   environment is never changed.
// - Reaping is bounded by the run's bound as well: a tracer (ptrace) holding the ended product
//   is killed, and the test fails with "failed to wait on hook-check: held by its tracer pid N
//   (ARGS), which was killed so it could be reaped".
// - The suite is the reaper of orphans among its descendants. After each run, what the product
//   left running outside its group (a daemon that called setsid, say) is killed with everything
//   it started, reaped, and named in the run's transcript and in one line on standard error
//   ("hook_chain: the product's hook-check left a process running, killed: pid N (ARGS)"). The
//   test's verdict stays its checks'.
// - A product that ended while another process held its output open to the bound is reported so
//   in the transcript, with its own ending and the holder; the failure reads as a time-out.
// - On SIGINT, SIGTERM, SIGHUP or SIGQUIT the suite kills running products and what they left,
//   closes its report with the tests that finished, removes every live sandbox home (keeping and
//   naming those kept under HOOK_CHAIN_KEEP_SANDBOX) and dies by the same signal.
// - Limits: sandbox removal never follows a link out of the home; runs that overlap can name
//   each other's leavers that changed session.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/child_process.hpp"

namespace support {

// The product with HOME, USERPROFILE and KIV_HOME pointed into `home`.
common::child_process::Command product_command(const std::filesystem::path& home);

// One finished hook run. Output decoded as UTF-8 with U+FFFD replacing ill-formed sequences.
struct CapturedRun {
  std::string stdout;
  std::string stderr;
  std::int32_t exit_code = -1;     // -1 when the product ended without an exit code (a signal)
  std::size_t stdout_dropped = 0;  // bytes past the capture limit, not kept
  std::size_t stderr_dropped = 0;
};

CapturedRun run_hook_check(const std::filesystem::path& home, std::string_view session_id,
                           std::source_location where = std::source_location::current());
CapturedRun run_hook_idle(const std::filesystem::path& home, std::string_view session_id,
                          std::source_location where = std::source_location::current());

// The raw result of a deliver run.
struct DeliverOutcome {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::int32_t exit_code = -1;
  std::size_t stdout_dropped = 0;  // bytes past the capture limit, not kept
  std::size_t stderr_dropped = 0;
};

// `vek deliver RECIPIENT SENDER` with `message` on standard input; fails the test unless the
// product exits 0 ("deliver should exit 0, stderr: ...").
DeliverOutcome run_deliver(const std::filesystem::path& home, std::string_view recipient,
                           std::string_view sender, std::string_view message,
                           std::source_location where = std::source_location::current());

// Output as a failure message quotes it: the text kept, then " [N bytes not kept]" when the
// process layer dropped N > 0 bytes of the stream past its keep limit.
std::string quoted_output(std::string text, std::size_t dropped);
std::string quoted_stdout(const CapturedRun& run);

// A check's failure message, made only when the check fails (harness::check_that takes it as it
// is): "TEXT, got: " and the run's stdout as quoted_stdout shows it, or the text given. A passing
// check copies nothing; the run or text must outlive the check.
inline auto got(std::string_view text, const CapturedRun& run) {
  return [text, &run] { return std::string(text) + ", got: " + quoted_stdout(run); };
}
inline auto got(std::string_view text, const std::string& what) {
  return [text, &what] { return std::string(text) + ", got: " + what; };
}

// The bound on one product run: 30 s. Only the runner's own tests lower it, to stay fast.
std::chrono::milliseconds product_time_limit();
void set_product_time_limit(std::chrono::milliseconds limit);

// The hook input on standard input, compact JSON without a line feed.
std::string hook_check_input(std::string_view session_id);
std::string hook_idle_input(std::string_view session_id);

}  // namespace support
