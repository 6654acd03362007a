// The record of one product run, kept for the report of a test that fails, and its rendering.
//
// A test's runs are shown in order, each as a block like this one:
//
// clang-format off
//   product run 1 of 3: /work/build/vek/vek hook-check
//     environment: HOME=/tmp/.tmpAbC123 USERPROFILE=/tmp/.tmpAbC123 KIV_HOME=/tmp/.tmpAbC123/.kiv VEK_SESSION_ID=test-session-msg-002
//     input (37 bytes): {"session_id":"test-session-msg-002"}
//     ended: exit status 1 after 1.9 ms
//     stdout (0 bytes): empty
//     stderr (76 bytes):
//         vek: cannot read /tmp/.tmpAbC123/.kiv/vekery/.session-cache:
//         Is a directory
//     changes in the home:
//         added   .kiv/vekery/.session-cache (directory)
//         removed .kiv/vekery/msg-agent/.has-messages (file, 0 bytes)
// clang-format on
//
// - The heading gives the executable and the arguments; the environment line gives only the
//   variables set on top of the suite's own. A value or argument that holds anything but
//   letters, digits and "_./:=@%+,-" is single-quoted as a shell would need it.
// - The input is shown on its line when it is one short line (up to 200 bytes, no line feed),
//   else as a block like the output.
// - "ended:" reads "exit status N", "killed by signal 9 (SIGKILL)", "still running at the 30 s
//   bound, killed", "broken off and killed: <why>" (feeding its input or following it failed)
//   or "could not start: <the system's description>", then " after <wall time>" (not for a run
//   that did not start, which shows no output and no changes either). A product that ended but
//   whose output pipe another process held open to the bound reads "exit status 0, but its
//   output stayed open until the 30 s bound, held by pid 4242 (vekd --serve), cut off after
//   <wall time>". A run that was killed at the bound or broken off shows no output: the process
//   layer keeps none of such a run.
// - stdout and stderr: the heading counts every byte the product wrote, also those the process
//   layer did not keep. The text below it is decoded as captured output is (lossy UTF-8) and
//   made visible (see common/visible_text.hpp: "\x1b", "\r", "\u{9b}"), and every line of it is
//   indented by 6 spaces, so no product line can pass for a line of the report or of the
//   transcript itself. Lines at 4 spaces, in brackets, are the transcript's own notes. A long
//   stream shows a head and a tail, each at most 40 lines and about 2 KiB as shown (an escape
//   or a line end counts for more than a plain character, so a flood of line feeds or escape
//   bytes stays as short), cut between characters:
//       stdout (100000000 bytes, head and tail shown):
//           <head>
//         [... 16773120 bytes left out ...]
//           <tail of what was kept>
//         [... 83222784 more bytes were not kept by the suite ...]
// - "changes in the home:" lists what the run added, removed or changed (home_changes.hpp), or
//   reads "not recorded" when the home was not listed around the run; a note in parentheses
//   after it says what else the changes may hold ("changes in the home (runs 2, 3 ran too):").
// - Last, one line for each process the run left running (outside the product's group, found
//   once the product had ended) and that the suite killed:
//     left running, killed: pid 4242 (vekd --serve)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/evidence/home_changes.hpp"

namespace support {

// One output stream of a run: the bytes kept, from the first, and the count of bytes written
// past the process layer's keep limit.
struct StreamBytes {
  std::string kept;
  std::uint64_t dropped = 0;
  // Kept bytes taken out of the middle of `kept` by compact_stream: shown as left out.
  std::uint64_t middle_removed = 0;

  std::uint64_t total() const noexcept { return kept.size() + middle_removed + dropped; }
};

// A stream's kept bytes beyond the first and the last compact_window are never shown; taking
// them out (and counting them) lets a test's transcript hold a flood in 128 KiB, not 16 MiB.
// The rendering is the same before and after.
inline constexpr std::size_t compact_window = std::size_t{64} << 10;
void compact_stream(StreamBytes& stream);
// The same of a stream that stays with its owner: only what is shown is copied.
StreamBytes compacted_copy(std::string_view kept, std::uint64_t dropped);

// A process other than the product, named by its pid and its arguments joined by spaces.
struct OtherProcess {
  long pid = 0;
  std::string command_line;
};

struct RunEnding {
  // output_held: the product ended (exit_status or signal), but its output stayed open to the
  // bound, held by `output_holders`.
  enum class Kind { exited, signalled, timed_out, output_held, not_started, broken_off };
  Kind kind = Kind::exited;
  int exit_status = 0;                       // exited, output_held
  int signal = 0;                            // signalled, output_held (0: it exited)
  std::chrono::milliseconds time_bound{};    // timed_out, output_held: the bound it ran into
  std::vector<OtherProcess> output_holders;  // output_held; empty when none was in sight
  std::string start_error;                   // not_started: the system's description
  std::string error;                         // broken_off: why feeding or following the run failed
};

struct ProductRunRecord {
  std::string executable;
  std::vector<std::string> arguments;
  // Variables set on top of the suite's environment, in the order they were set.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string input;
  RunEnding ending;
  std::chrono::nanoseconds wall_time{};
  StreamBytes standard_output;
  StreamBytes standard_error;
  std::optional<HomeChanges> home_changes;  // none: the home was not listed around the run
  // What else the changes may hold, shown after "changes in the home": the work of other runs
  // under way at the same time, say.
  std::string home_changes_note;
  std::vector<OtherProcess> left_running;  // killed by the suite after the run
};

// "pid 4242 (vekd --serve)", the arguments made visible; "pid 4242" when they are unknown.
std::string describe_process(const OtherProcess& process);

// The runs in order, as blocks as shown above; no runs give "product runs: none\n".
std::string render_product_runs(const std::vector<ProductRunRecord>& runs);
// One block, as run `number` of `count`.
std::string render_product_run(const ProductRunRecord& run, std::size_t number, std::size_t count);

// "SIGKILL" for 9, "SIGRTMIN+2" for a real-time signal, "unknown signal" otherwise.
std::string signal_name(int signal);

}  // namespace support
