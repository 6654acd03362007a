// What the explorer prints: a violation with its smallest history (timeline, transcripts, the
// home at the end, the replay command), and the summary; human or one JSON object per line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "explore/explorer.hpp"
#include "explore/options.hpp"
#include "support/product_path.hpp"

namespace explore {

// The history as a timeline: one line per run with its times, its fault and its ending, and a
// bar that shows which runs overlapped.
std::string render_timeline(const HistoryOutcome& outcome);

// The command line that replays `plan` against `product`, quoted for a POSIX shell.
std::string replay_command(const Plan& plan, const std::filesystem::path& product);

std::string human_finding(const Finding& finding, const std::filesystem::path& product);
// One line per violation: {"type":"violation","kind":...}.
std::string json_finding(const Finding& finding, const std::filesystem::path& product);

// The summary names the vek that ran and why that one. JSON carries the seed as a string: as a
// number it could pass 2^53, beyond what many JSON readers hold exactly.
// `interrupted_by`, when not 0, is the signal that ended the exploration before its time.
std::string human_summary(const Tally& tally, std::uint64_t seed, bool found,
                          const support::ProductChoice& vek, int interrupted_by = 0);
std::string json_summary(const Tally& tally, std::uint64_t seed, const support::ProductChoice& vek,
                         int interrupted_by = 0);

// "SIGINT" and the like.
std::string signal_name(int signal_number);

// True when the terminal wants no control sequences: TERM is "dumb", or NO_COLOR is set to
// anything but the empty string (either may be null: not set).
bool wants_plain_terminal(const char* term, const char* no_color);

// The terminal's progress line, without its line end.
std::string progress_line(const Tally& tally, std::chrono::steady_clock::duration elapsed,
                          std::chrono::steady_clock::duration left);

}  // namespace explore
