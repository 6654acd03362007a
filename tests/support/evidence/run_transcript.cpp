/*
 * Renders records of product runs as indented report text, from the command line down to the
 * processes left running. Output is reduced in two stages: compact_stream or compacted_copy first
 * drops the middle of a large stream and notes how much, then cut_for_report picks the smaller
 * head and tail that are printed. Text from the product, its input and its environment goes
 * through visible_text on its way into the report, so control characters appear escaped. Both
 * render functions share append_run and differ in who supplies the run's number.
 */
#include "support/evidence/run_transcript.hpp"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "common/child_process.hpp"
#include "common/utf8.hpp"
#include "common/visible_text.hpp"

namespace support {

namespace {

constexpr std::string_view field_indent = "  ";
constexpr std::string_view note_indent = "    ";
constexpr std::string_view product_indent = "      ";
// These bounds hold for the head and the tail separately, so a stream is shown whole up to a cost
// of 4096 and 80 line ends.
constexpr std::size_t shown_part_cost = 2048;
constexpr std::size_t shown_part_lines = 40;
constexpr std::size_t inline_input_bytes = 200;

std::string byte_count(std::uint64_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Shell-style quoting, only where a shell would need it, of a visible form of `bytes`.
std::string shell_quoted(std::string_view bytes) {
  // Quoting works on the visible form, so an argument with control characters is readable in the
  // report but is not the exact bytes passed.
  const std::string text = common::visible_text(bytes, common::LineBreaks::escaped);
  constexpr std::string_view plain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./:=@%+,-";
  // Empty text must fall through to the quotes: it is printed as '' and would otherwise vanish
  // from the command line.
  if (!text.empty() && text.find_first_not_of(plain) == std::string::npos) return text;
  std::string result = "'";
  for (const char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
      // quote added and the string reopened: it's becomes 'it'\''s'.
      result += "'\\''";
    } else {
      result += c;
    }
  }
  return result + "'";
}

std::string wall_time_text(std::chrono::nanoseconds time) {
  char buffer[32];
  const double seconds = std::chrono::duration<double>(time).count();
  // 0.25 s gives "250.0 ms" and 1.5 s gives "1.50 s". The unit is chosen before rounding, so
  // 0.99999 s prints as "1000.0 ms".
  if (seconds < 1.0) {
    std::snprintf(buffer, sizeof buffer, "%.1f ms", seconds * 1000.0);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f s", seconds);
  }
  return buffer;
}

// What a stretch of product output costs in the report: a character its bytes, an escape or a
// U+FFFD at most 8, a line end a whole indented line. Bounding this cost, not the raw bytes,
// keeps 2 KiB of line feeds or escape bytes from turning into pages of report.
std::size_t shown_cost(const common::utf8::Piece& piece) {
  if (piece.well_formed && piece.code_point == '\n') return 1 + product_indent.size();
  // The code point is consulted only for well-formed pieces. At 8 each, 256 escapes use up a
  // head's cost of 2048.
  if (!piece.well_formed || common::shown_escaped(piece.code_point)) return 8;
  return piece.bytes.size();
}

// How far a cut may move to reach a line end. With none that near, the line is cut where it
// stands, so one very long line does not cost the report its whole head or tail.
constexpr std::size_t line_snap_bytes = 512;

// The offsets count only when `whole` is false; head_end may already have been set by the time all
// of the text turns out to fit. The bytes in [head_end, tail_begin) are left out.
struct Cut {
  bool whole = true;
  std::size_t head_end = 0;    // the head is [0, head_end)
  std::size_t tail_begin = 0;  // the tail is [tail_begin, size)
};

// Moves the cuts back to a line end when one is near, so the head and tail show whole lines.
void snap_to_line_ends(std::string_view bytes, Cut& cut) {
  // The head's end moves only down and the tail's start only up, so the two cannot come to overlap
  // here. With head_end at 2048 the search starts at 1536; a line feed at 2000 is found at 464 and
  // head_end becomes 2001, which keeps the line feed in the head.
  const std::size_t head_from = cut.head_end > line_snap_bytes ? cut.head_end - line_snap_bytes : 0;
  const std::size_t head_line_end = bytes.substr(head_from, cut.head_end - head_from).rfind('\n');
  if (head_line_end != std::string_view::npos) cut.head_end = head_from + head_line_end + 1;
  const std::size_t tail_line_end = bytes.substr(cut.tail_begin, line_snap_bytes).find('\n');
  // A line feed that is the last byte is not used, since moving past it would leave an empty tail.
  if (tail_line_end != std::string_view::npos &&
      cut.tail_begin + tail_line_end + 1 < bytes.size()) {
    cut.tail_begin += tail_line_end + 1;
  }
}

// Where to cut `bytes` into a head and a tail of at most shown_part_cost each (and
// shown_part_lines lines each), never inside a character; whole when all of it fits in both.
Cut cut_for_report(std::string_view bytes) {
  Cut cut;
  std::size_t cost = 0;
  std::size_t lines = 0;
  bool head_full = false;
  const bool fits = common::utf8::walk(bytes, [&](const common::utf8::Piece& piece) {
    const std::size_t piece_cost = shown_cost(piece);
    const bool line_end = piece.well_formed && piece.code_point == '\n';
    // Records the start of the first character that would break a bound, once. The walk then goes
    // on, because it is not yet known whether the text fits as a whole.
    if (!head_full &&
        (cost + piece_cost > shown_part_cost || lines + line_end > shown_part_lines)) {
      head_full = true;
      cut.head_end = piece.offset;
    }
    cost += piece_cost;
    lines += line_end;
    // Ends the walk as soon as the text cannot fit, so a large stream is not decoded to its end.
    // By then the smaller head bound has been passed too, so head_end is set.
    return cost <= 2 * shown_part_cost && lines <= 2 * shown_part_lines;
  });
  if (fits) return cut;

  cut.whole = false;
  // Every byte costs at least 1, so the tail lies within the last shown_part_cost bytes; start
  // past any continuation bytes of a character that began before them.
  std::size_t from = std::max(cut.head_end, bytes.size() - shown_part_cost);
  for (int skipped = 0; skipped < 3 && from < bytes.size(); ++skipped) {
    if ((static_cast<unsigned char>(bytes[from]) & 0xC0) != 0x80) break;
    ++from;
  }
  std::vector<std::pair<std::size_t, std::size_t>> steps;  // start and cost of each character
  common::utf8::walk(bytes.substr(from), [&](const common::utf8::Piece& piece) {
    steps.emplace_back(from + piece.offset, shown_cost(piece));
  });
  cut.tail_begin = bytes.size();
  cost = 0;
  lines = 0;
  // Characters are decoded forwards but the tail grows backwards from the end, hence the collected
  // steps. tail_begin moves only to starts of characters, so none is split.
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    const bool line_end = bytes[step->first] == '\n';
    // The last line end closes the tail's last line; it costs no extra line.
    const bool extra_line = line_end && step->first + 1 != bytes.size();
    if (cost + step->second > shown_part_cost || lines + extra_line > shown_part_lines) break;
    cost += step->second;
    lines += extra_line;
    cut.tail_begin = step->first;
  }
  snap_to_line_ends(bytes, cut);
  return cut;
}

// Appends `bytes` made visible, every line indented as product text.
void append_product_lines(std::string& out, std::string_view bytes) {
  const std::string text = common::visible_text(bytes, common::LineBreaks::kept);
  std::size_t start = 0;
  // A last line without a line feed still gets one, and a line feed at the very end opens no
  // further line: "a\n" and "a" both give one line, "a\n\nb" gives three.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.append(product_indent).append(text, start, end - start).append("\n");
    start = end + 1;
  }
}

void append_stream(std::string& out, std::string_view name, const StreamBytes& stream) {
  out.append(field_indent).append(name).append(" (").append(byte_count(stream.total()));
  if (stream.total() == 0) {
    out.append("): empty\n");
    return;
  }
  const std::string_view kept = stream.kept;
  // Only the cut branch below mentions middle_removed, so a compacted stream must not come out
  // whole. That holds while compact_window is above shown_part_cost, as the 2 * compact_window
  // bytes it keeps then cost more than 4096.
  const Cut cut = cut_for_report(kept);
  if (cut.whole) {
    out.append("):\n");
    append_product_lines(out, kept);
  } else {
    out.append(", head and tail shown):\n");
    append_product_lines(out, kept.substr(0, cut.head_end));
    // The earlier compaction's seam lies inside this gap, so both losses are reported as one: a
    // gap of 5000 bytes with 1000 removed before reads "6000 bytes left out".
    out.append(note_indent)
        .append("[... " + byte_count(cut.tail_begin - cut.head_end + stream.middle_removed) +
                " left out ...]\n");
    append_product_lines(out, kept.substr(cut.tail_begin));
  }
  // Dropped bytes come after everything kept, so the tail above is the tail of what was kept, not
  // of all the product wrote.
  if (stream.dropped > 0) {
    out.append(note_indent)
        .append("[... " + std::to_string(stream.dropped) +
                " more bytes were not kept by the suite ...]\n");
  }
}

void append_input(std::string& out, std::string_view input) {
  out.append(field_indent).append("input (").append(byte_count(input.size()));
  if (input.empty()) {
    // Short input without a line feed stays on the label's line. Longer input is printed in full:
    // unlike a stream, it is not cut here.
    out.append("): empty\n");
  } else if (input.size() <= inline_input_bytes && input.find('\n') == std::string_view::npos) {
    out.append("): ").append(common::visible_text(input, common::LineBreaks::escaped)).append("\n");
  } else {
    out.append("):\n");
    append_product_lines(out, input);
  }
}

std::string own_ending_text(const RunEnding& ending) {
  if (ending.signal != 0) {
    return "killed by signal " + std::to_string(ending.signal) + " (" + signal_name(ending.signal) +
           ")";
  }
  return "exit status " + std::to_string(ending.exit_status);
}

std::string holders_text(const std::vector<OtherProcess>& holders) {
  if (holders.empty()) return "held by a process out of the suite's sight";
  std::string text = "held by ";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) text += ", ";
    text += describe_process(holders[i]);
  }
  return text;
}

std::string ending_text(const ProductRunRecord& run) {
  const RunEnding& ending = run.ending;
  std::string text;
  // Cases that break get " after <time>" added below, as in "killed by signal 9 (SIGKILL) after
  // 1.50 s". A run that did not start returns without a time, and one whose output was held words
  // its own, because the process itself had already ended.
  switch (ending.kind) {
    case RunEnding::Kind::exited:
    case RunEnding::Kind::signalled:
      text = own_ending_text(ending);
      break;
    case RunEnding::Kind::timed_out:
      text = "still running at the " +
             common::child_process::describe_time_limit(ending.time_bound) + " bound, killed";
      break;
    case RunEnding::Kind::output_held:
      return own_ending_text(ending) + ", but its output stayed open until the " +
             common::child_process::describe_time_limit(ending.time_bound) + " bound, " +
             holders_text(ending.output_holders) + ", cut off after " +
             wall_time_text(run.wall_time);
    case RunEnding::Kind::broken_off:
      text = "broken off and killed: " +
             common::visible_text(ending.error, common::LineBreaks::escaped);
      break;
    case RunEnding::Kind::not_started:
      return "could not start: " +
             common::visible_text(ending.start_error, common::LineBreaks::escaped);
  }
  return text + " after " + wall_time_text(run.wall_time);
}

void append_run(std::string& out, const ProductRunRecord& run, std::size_t number,
                std::size_t count) {
  out.append("product run " + std::to_string(number) + " of " + std::to_string(count) + ": ")
      .append(shell_quoted(run.executable));
  for (const std::string& argument : run.arguments)
    out.append(" ").append(shell_quoted(argument));
  out.append("\n");

  out.append(field_indent).append("environment:");
  if (run.environment.empty()) out.append(" nothing set");
  for (const auto& [name, value] : run.environment) {
    out.append(" ")
        .append(common::visible_text(name, common::LineBreaks::escaped))
        .append("=")
        .append(shell_quoted(value));
  }
  out.append("\n");

  append_input(out, run.input);
  out.append(field_indent).append("ended: ").append(ending_text(run)).append("\n");
  // A run that did not start has no output or home changes to show, and empty sections would
  // suggest that it ran.
  if (run.ending.kind == RunEnding::Kind::not_started) return;

  append_stream(out, "stdout", run.standard_output);
  append_stream(out, "stderr", run.standard_error);
  out.append(field_indent).append("changes in the home");
  if (!run.home_changes_note.empty()) {
    out.append(" (")
        .append(common::visible_text(run.home_changes_note, common::LineBreaks::escaped))
        .append(")");
  }
  out.append(":");
  // An unset optional means that no comparison was made, which differs from the "none" that
  // render_changes prints for one without changes. Its text ends with a line feed, so none is
  // added here.
  if (!run.home_changes) {
    out.append(" not recorded\n");
  } else {
    out.append("\n").append(render_changes(*run.home_changes, product_indent));
  }
  for (const OtherProcess& process : run.left_running)
    out.append(field_indent).append("left running, killed: " + describe_process(process) + "\n");
}

}  // namespace

void compact_stream(StreamBytes& stream) {
  const std::size_t size = stream.kept.size();
  // Also makes a second call harmless: a compacted stream is exactly 2 * compact_window long and
  // returns here. One of 5 windows loses 3 and keeps the first and the last.
  if (size <= 2 * compact_window) return;
  // A new string, so the 16 MiB buffer goes too. Both cuts lie far from what is shown, so a
  // character split at them is never decoded.
  std::string compacted;
  compacted.reserve(2 * compact_window);
  // The second append has a position and no length, so it copies from there to the end.
  compacted.append(stream.kept, 0, compact_window).append(stream.kept, size - compact_window);
  stream.middle_removed += size - 2 * compact_window;
  stream.kept = std::move(compacted);
}

// Does what compact_stream does, but from a view, so the caller's full buffer is not copied before
// being cut. The third member is middle_removed, 0 when everything is kept.
StreamBytes compacted_copy(std::string_view kept, std::uint64_t dropped) {
  if (kept.size() <= 2 * compact_window) return {std::string(kept), dropped, 0};
  std::string compacted;
  compacted.reserve(2 * compact_window);
  compacted.append(kept.substr(0, compact_window))
      .append(kept.substr(kept.size() - compact_window));
  return {std::move(compacted), dropped, kept.size() - 2 * compact_window};
}

std::string render_product_runs(const std::vector<ProductRunRecord>& runs) {
  if (runs.empty()) return "product runs: none\n";
  std::string out;
  for (std::size_t i = 0; i < runs.size(); ++i)
    append_run(out, runs[i], i + 1, runs.size());
  return out;
}

// Number and count come from the caller, so one run can be printed with its place in a longer
// series.
std::string render_product_run(const ProductRunRecord& run, std::size_t number, std::size_t count) {
  std::string out;
  append_run(out, run, number, count);
  return out;
}

std::string describe_process(const OtherProcess& process) {
  std::string text = "pid " + std::to_string(process.pid);
  if (process.command_line.empty()) return text;
  return text + " (" + common::visible_text(process.command_line, common::LineBreaks::escaped) +
         ")";
}

std::string signal_name(int signal) {
  // sigabbrev_np gives the name without its prefix, "KILL" for 9, and null for signals it has no
  // name for, real-time ones among them.
  if (const char* abbreviation = sigabbrev_np(signal); abbreviation != nullptr) {
    return std::string("SIG") + abbreviation;
  }
  // SIGRTMIN is not a compile-time constant in glibc, so names are built from the offset: where it
  // is 34, signal 36 becomes "SIGRTMIN+2".
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return signal == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  }
  return "unknown signal";
}

}  // namespace support
