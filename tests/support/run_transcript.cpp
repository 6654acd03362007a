/*
 * Renders recorded product runs as indented text: command line, environment, input, ending, both
 * output streams and the changes in the home. One string is passed down through the append
 * functions, which add to it in that order. Command words, input and output go through
 * visible_text() first, and long output is cut to a head and a tail at UTF-8 boundaries.
 */
#include "run_transcript.hpp"

#include <signal.h>
#include <string.h>

#include <cstdio>
#include <string_view>

#include "common/utf8.hpp"
#include "visible_text.hpp"

namespace hook_chain {

namespace {

// Product text is indented deepest, so a line that a product printed cannot pass for a field or a
// note of the suite.
constexpr std::string_view field_indent = "  ";
constexpr std::string_view note_indent = "    ";
constexpr std::string_view product_indent = "      ";
constexpr std::size_t shown_head_bytes = 2048;
constexpr std::size_t shown_tail_bytes = 2048;
constexpr std::size_t inline_input_bytes = 200;

std::string byte_count(std::uint64_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Shell-style quoting, only where a shell would need it, of a visible form of `bytes`.
std::string quoted(std::string_view bytes) {
  // Escaping the line breaks keeps the whole command on one line.
  const std::string text = visible_text(bytes, LineBreaks::escaped);
  constexpr std::string_view plain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./:=@%+,-";
  // Empty text is excluded so that an empty argument still shows, as ''.
  if (!text.empty() && text.find_first_not_of(plain) == std::string::npos) return text;
  std::string result = "'";
  for (const char c : text) {
    // A quote cannot stand inside single quotes: it closes them, adds an escaped quote and opens
    // them again, so it's becomes 'it'\''s'.
    if (c == '\'') {
      result += "'\\''";
    } else {
      result += c;
    }
  }
  return result + "'";
}

// Picks the unit by size: 0.25 s gives "250.0 ms", 2.5 s gives "2.50 s".
std::string wall_time_text(std::chrono::nanoseconds time) {
  char buffer[32];
  const double seconds = std::chrono::duration<double>(time).count();
  if (seconds < 1.0) {
    std::snprintf(buffer, sizeof buffer, "%.1f ms", seconds * 1000.0);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f s", seconds);
  }
  return buffer;
}

// The longest prefix of `bytes` of at most `limit` bytes that splits no well-formed sequence.
std::size_t head_cut(std::string_view bytes, std::size_t limit) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // With a limit of 2048, a three-byte sequence at 2046 would end at 2049, so the cut stays at
    // 2046. The loop needs a length of at least one to advance.
    const std::size_t length = utf8::decode_step(bytes, at).length;
    if (at + length > limit) break;
    at += length;
  }
  return at;
}

// Where a tail of about `limit` bytes starts: past any continuation bytes of a sequence that
// began before it (at most three).
std::size_t tail_start(std::string_view bytes, std::size_t limit) {
  // Needs `limit` to be no larger than the size, or the subtraction wraps; append_stream() calls
  // it only for more than 4096 bytes. For 5000 bytes and a limit of 2048 it starts at 2952, and
  // moves to 2954 if that byte is the second of three.
  std::size_t at = bytes.size() - limit;
  for (int skipped = 0; skipped < 3 && at < bytes.size(); ++skipped) {
    if ((static_cast<unsigned char>(bytes[at]) & 0xC0) != 0x80) break;
    ++at;
  }
  return at;
}

// Appends `bytes` made visible, every line indented as product text.
void append_product_lines(std::string& out, std::string_view bytes) {
  const std::string text = visible_text(bytes, LineBreaks::kept);
  std::size_t start = 0;
  // A final line break adds no empty line, and a last line without one is given it: "a" and "a\n"
  // come out alike.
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
  // Up to 4096 bytes are shown whole, so the head and the tail below can never overlap.
  if (kept.size() <= shown_head_bytes + shown_tail_bytes) {
    out.append("):\n");
    append_product_lines(out, kept);
  } else {
    out.append(", first and last 2 KiB shown):\n");
    const std::size_t head_end = head_cut(kept, shown_head_bytes);
    // At least one byte lies between the cuts, because the head ends by 2048 and the tail starts
    // beyond it. For 5000 ASCII bytes, 2952 - 2048 = 904 are left out.
    const std::size_t tail_begin = tail_start(kept, shown_tail_bytes);
    append_product_lines(out, kept.substr(0, head_end));
    out.append(note_indent)
        .append("[... " + byte_count(tail_begin - head_end) + " left out ...]\n");
    append_product_lines(out, kept.substr(tail_begin));
  }
  // Counted apart from the gap above, whose bytes were kept but are not shown.
  if (stream.dropped > 0) {
    out.append(note_indent)
        .append("[... " + std::to_string(stream.dropped) +
                " more bytes were not kept by the suite ...]\n");
  }
}

void append_input(std::string& out, std::string_view input) {
  out.append(field_indent).append("input (").append(byte_count(input.size()));
  if (input.empty()) {
    out.append("): empty\n");
  } else if (input.size() <= inline_input_bytes && input.find('\n') == std::string_view::npos) {
    out.append("): ").append(visible_text(input, LineBreaks::escaped)).append("\n");
  } else {
    // Unlike a stream, input is shown in full however long it is.
    out.append("):\n");
    append_product_lines(out, input);
  }
}

std::string ending_text(const ProductRunRecord& run) {
  const RunEnding& ending = run.ending;
  std::string text;
  switch (ending.kind) {
    case RunEnding::Kind::exited:
      text = "exit status " + std::to_string(ending.exit_status);
      break;
    case RunEnding::Kind::signalled:
      text = "killed by signal " + std::to_string(ending.signal) + " (" +
             signal_name(ending.signal) + ")";
      break;
    case RunEnding::Kind::timed_out:
      text =
          "still running at the " + std::to_string(ending.time_bound.count()) + " s bound, killed";
      break;
    case RunEnding::Kind::not_started:
      // Returns at once, as a run that never started has no duration to add.
      return "could not start: " + visible_text(ending.start_error, LineBreaks::escaped);
  }
  return text + " after " + wall_time_text(run.wall_time);
}

void append_run(std::string& out, const ProductRunRecord& run, std::size_t number,
                std::size_t count) {
  out.append("product run " + std::to_string(number) + " of " + std::to_string(count) + ": ")
      .append(quoted(run.executable));
  for (const std::string& argument : run.arguments)
    out.append(" ").append(quoted(argument));
  out.append("\n");

  out.append(field_indent).append("environment:");
  if (run.environment.empty()) out.append(" nothing set");
  for (const auto& [name, value] : run.environment) {
    out.append(" ")
        .append(visible_text(name, LineBreaks::escaped))
        .append("=")
        .append(quoted(value));
  }
  out.append("\n");

  append_input(out, run.input);
  out.append(field_indent).append("ended: ").append(ending_text(run)).append("\n");
  // Nothing ran, so there are no streams or changes to show.
  if (run.ending.kind == RunEnding::Kind::not_started) return;

  append_stream(out, "stdout", run.standard_output);
  append_stream(out, "stderr", run.standard_error);
  out.append(field_indent).append("changes in the home:");
  // Only an absent record is called not recorded; one that holds no changes still goes to
  // render_changes().
  if (!run.home_changes) {
    out.append(" not recorded\n");
  } else {
    out.append("\n").append(render_changes(*run.home_changes, product_indent));
  }
}

}  // namespace

std::string render_product_runs(const std::vector<ProductRunRecord>& runs) {
  if (runs.empty()) return "product runs: none\n";
  std::string out;
  for (std::size_t i = 0; i < runs.size(); ++i)
    append_run(out, runs[i], i + 1, runs.size());
  return out;
}

std::string signal_name(int signal) {
  // The GNU C library gives the name without its prefix, KILL for 9, and null for real-time
  // signals and unknown numbers.
  if (const char* abbreviation = sigabbrev_np(signal); abbreviation != nullptr) {
    return std::string("SIG") + abbreviation;
  }
  // These bounds are known only at run time, so real-time signals are named by their distance from
  // the first, as in SIGRTMIN+3.
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return signal == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  }
  return "unknown signal";
}

}  // namespace hook_chain
