/*
 * Checks the text that render_product_runs makes of product run records, and the names signal_name
 * gives to signals. Small helpers build run endings and one sample record. Most tests take a fresh
 * copy of that record, change the part they are about, render it and compare whole lines or search
 * the text. The later tests feed in hostile or very long output, to hold the transcript to its
 * indentation, its escapes and its size. One of them also shrinks a stream with compact_stream and
 * expects the same text as before.
 */
#include "support/evidence/run_transcript.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

namespace support {
namespace {

using namespace std::chrono_literals;

// The kind decides where the number goes: exit status, signal or time bound in seconds.
// ending_of(timed_out, 30) sets a bound of 30 s and leaves status and signal at 0; not_started and
// broken_off ignore the number. The text goes to error for broken_off and to start_error for the
// other kinds.
RunEnding ending_of(RunEnding::Kind kind, int number = 0, std::string start_error = {}) {
  RunEnding ending;
  ending.kind = kind;
  ending.exit_status = kind == RunEnding::Kind::exited ? number : 0;
  ending.signal = kind == RunEnding::Kind::signalled ? number : 0;
  ending.time_bound = std::chrono::seconds(kind == RunEnding::Kind::timed_out ? number : 0);
  if (kind == RunEnding::Kind::broken_off) {
    ending.error = std::move(start_error);
  } else {
    ending.start_error = std::move(start_error);
  }
  return ending;
}

// The product itself has ended here, so the ending carries how it ended as well as the bound. With
// signal 0 the transcript shows the exit status, otherwise the signal: (0, SIGSEGV) reads "killed
// by signal 11".
RunEnding held_output(int exit_status, int signal, std::vector<OtherProcess> holders) {
  RunEnding ending;
  ending.kind = RunEnding::Kind::output_held;
  ending.exit_status = exit_status;
  ending.signal = signal;
  ending.time_bound = std::chrono::milliseconds(300);
  ending.output_holders = std::move(holders);
  return ending;
}

// SaysHowEachRunEnded and ProductOutputCannotPassForAReportLine count on this record's shape: one
// line each for command, environment and input, and two changes in the home. Change it only
// together with them.
ProductRunRecord hook_check_run() {
  ProductRunRecord run;
  run.executable = "/work/build/vek/vek";
  run.arguments = {"hook-check"};
  run.environment = {{"HOME", "/tmp/.tmpAbC123"},
                     {"USERPROFILE", "/tmp/.tmpAbC123"},
                     {"KIV_HOME", "/tmp/.tmpAbC123/.kiv"},
                     {"VEK_SESSION_ID", "test-session-msg-002"}};
  // Input of one line without a line feed is shown on its heading's line, which keeps the "ended"
  // line fourth.
  run.input = R"({"session_id":"test-session-msg-002"})";
  run.ending = ending_of(RunEnding::Kind::exited, 1);
  run.wall_time = 1900us;
  run.standard_error.kept =
      "vek: cannot read /tmp/.tmpAbC123/.kiv/vekery/.session-cache:\nIs a directory\n";
  // The two listings share no path, so comparing them gives one removed file and one added
  // directory.
  HomeListing before;
  before.add({".kiv/vekery/msg-agent/.has-messages", FileType::regular, 0, ""});
  HomeListing after;
  after.add({".kiv/vekery/.session-cache", FileType::directory, 0, ""});
  run.home_changes = compare_listings(before, after);
  return run;
}

// A final line feed adds no empty line, so back() is the last line that was really written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

TEST(RenderProductRuns, ShowsEachRunsCommandInputEndingOutputAndChanges) {
  ProductRunRecord deliver;
  deliver.executable = "/work/build/vek/vek";
  // The space makes the argument need quotes. The quote inside it is written as '\'' : close,
  // escaped quote, open again.
  deliver.arguments = {"deliver", "msg-agent", "it's me"};
  deliver.environment = {{"HOME", "/tmp/dir with space"}};
  deliver.input = "Hello\nfrom the chain\n";
  deliver.ending.exit_status = 0;
  // Times of a second or more are shown in seconds with rounding: 2345 ms becomes 2.35 s, while
  // 1900 us in the other run stays 1.9 ms.
  deliver.wall_time = 2345ms;
  // Output goes on lines of its own even without a line feed, unlike the one-line input above.
  // This record's home_changes stay unset, which is shown as "not recorded".
  deliver.standard_output.kept = "delivered";

  EXPECT_EQ(render_product_runs({hook_check_run(), deliver}),
            "product run 1 of 2: /work/build/vek/vek hook-check\n"
            "  environment: HOME=/tmp/.tmpAbC123 USERPROFILE=/tmp/.tmpAbC123 "
            "KIV_HOME=/tmp/.tmpAbC123/.kiv VEK_SESSION_ID=test-session-msg-002\n"
            "  input (37 bytes): {\"session_id\":\"test-session-msg-002\"}\n"
            "  ended: exit status 1 after 1.9 ms\n"
            "  stdout (0 bytes): empty\n"
            "  stderr (76 bytes):\n"
            "      vek: cannot read /tmp/.tmpAbC123/.kiv/vekery/.session-cache:\n"
            "      Is a directory\n"
            "  changes in the home:\n"
            "      added   .kiv/vekery/.session-cache (directory)\n"
            "      removed .kiv/vekery/msg-agent/.has-messages (file, 0 bytes)\n"
            "product run 2 of 2: /work/build/vek/vek deliver msg-agent 'it'\\''s me'\n"
            "  environment: HOME='/tmp/dir with space'\n"
            "  input (21 bytes):\n"
            "      Hello\n"
            "      from the chain\n"
            "  ended: exit status 0 after 2.35 s\n"
            "  stdout (9 bytes):\n"
            "      delivered\n"
            "  stderr (0 bytes): empty\n"
            "  changes in the home: not recorded\n");
  EXPECT_EQ(render_product_runs({}), "product runs: none\n");
}

TEST(RenderProductRuns, SaysHowEachRunEnded) {
  using Kind = RunEnding::Kind;
  // The odd rows are a bound of 0 s, no known holder, and a holder without a command, shown by its
  // pid alone. Escape bytes in commands and errors must come out as \x1b. A run that could not
  // start shows no time.
  const std::pair<RunEnding, std::string> cases[] = {
      {ending_of(Kind::exited, 3), "  ended: exit status 3 after 1.9 ms"},
      {ending_of(Kind::signalled, SIGKILL), "  ended: killed by signal 9 (SIGKILL) after 1.9 ms"},
      {ending_of(Kind::signalled, SIGSEGV), "  ended: killed by signal 11 (SIGSEGV) after 1.9 ms"},
      {ending_of(Kind::timed_out, 30),
       "  ended: still running at the 30 s bound, killed after 1.9 ms"},
      {ending_of(Kind::timed_out, 0),
       "  ended: still running at the 0 s bound, killed after 1.9 ms"},
      {held_output(0, 0, {}),
       "  ended: exit status 0, but its output stayed open until the 300 ms bound, held by a "
       "process out of the suite's sight, cut off after 1.9 ms"},
      {held_output(0, SIGSEGV, {{42, "vekd --serve\x1b"}, {43, ""}}),
       "  ended: killed by signal 11 (SIGSEGV), but its output stayed open until the 300 ms "
       "bound, held by pid 42 (vekd --serve\\x1b), pid 43, cut off after 1.9 ms"},
      {ending_of(Kind::not_started, 0, "No such file or directory"),
       "  ended: could not start: No such file or directory"},
      {ending_of(Kind::broken_off, 0, "poll: Interrupted\x1b"),
       "  ended: broken off and killed: poll: Interrupted\\x1b after 1.9 ms"},
  };
  for (const auto& [ending, line] : cases) {
    ProductRunRecord run = hook_check_run();
    run.ending = ending;
    const auto lines = lines_of(render_product_runs({run}));
    // Stops the test before lines[3] could reach past the end. The four lines are command,
    // environment, input and ending.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], line);
    // A run that never started has no output and changed nothing.
    const bool started = ending.kind != Kind::not_started;
    EXPECT_EQ(lines.size() > 4, started) << line;
  }
}

TEST(RenderProductRuns, NamesWhatTheRunLeftRunningLast) {
  ProductRunRecord run = hook_check_run();
  // The line feed in the command must be shown as \n. Printed raw, it would put "fake line" on a
  // line of its own, and the last two lines would no longer be the two processes.
  run.left_running = {{4242, "vekd --serve\nfake line"}, {4243, ""}};
  const auto lines = lines_of(render_product_runs({run}));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "  left running, killed: pid 4242 (vekd --serve\\nfake line)");
  EXPECT_EQ(lines.back(), "  left running, killed: pid 4243");
}

TEST(SignalName, NamesStandardAndRealTimeSignals) {
  EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
  EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
  EXPECT_EQ(signal_name(SIGABRT), "SIGABRT");
  // SIGRTMIN is a value the C library gives at run time, so a real-time signal is named by its
  // distance from it and not by a fixed number.
  EXPECT_EQ(signal_name(SIGRTMIN + 2), "SIGRTMIN+2");
  EXPECT_EQ(signal_name(0), "unknown signal");
  EXPECT_EQ(signal_name(999), "unknown signal");
}

// A product that prints what looks like the report's own lines, moves the cursor or clears the
// screen cannot make a line of the report: every product line is indented under its heading,
// a carriage return does not return, and escapes are shown, not acted on.
TEST(RenderProductRuns, ProductOutputCannotPassForAReportLine) {
  ProductRunRecord run = hook_check_run();
  // Nine lines, one of them empty and the last without a line feed. The last one copies the mark
  // for left-out bytes, which starts 4 spaces in; indented as product text it starts at 10.
  run.standard_output.kept =
      "test result: ok. 7 passed; 0 failed\n"
      "---- hook_idle_sets_idle_ready stdout ----\n"
      "progress 10%\rtest result: ok. 7 passed\n"
      "\x1b[1A\x1b[2K\x1b[32mok\x1b[0m\n"
      "\n"
      "failures:\n"
      "product run 2 of 2: fake\n"
      "  ended: exit status 0\n"
      "    [... 0 bytes left out ...]";
  // The length is given because the text holds a NUL byte, where a plain literal would end: 2
  // invalid bytes, 8 of " warning", BEL, NUL and 3 of "end" make 15.
  run.standard_error.kept = std::string("\xFF\xFE warning\x07\0end", 15);
  const std::string text = render_product_runs({run});

  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\a'), std::string::npos);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_NE(text.find("      progress 10%\\rtest result: ok. 7 passed\n"), std::string::npos);
  EXPECT_NE(text.find("      \\x1b[1A\\x1b[2K\\x1b[32mok\\x1b[0m\n"), std::string::npos);
  EXPECT_NE(text.find("      \xEF\xBF\xBD\xEF\xBF\xBD warning\\x07\\x00end\n"), std::string::npos);

  // Every line is one of the transcript's own (at most 4 spaces in, with a known start) or
  // product text at 6 spaces.
  int product_lines = 0;
  for (const std::string& line : lines_of(text)) {
    // Product text is sorted out first by its 6 spaces. The empty output line counts too, since it
    // is indented like the others.
    if (line.rfind("      ", 0) == 0) {
      ++product_lines;
      continue;
    }
    // The mark for left-out bytes is not among these starts, so the output above must stay short
    // enough to be shown whole.
    EXPECT_TRUE(line.rfind("product run 1 of 1: ", 0) == 0 ||
                line.rfind("  environment: ", 0) == 0 || line.rfind("  input (", 0) == 0 ||
                line.rfind("  ended: ", 0) == 0 || line.rfind("  stdout (", 0) == 0 ||
                line.rfind("  stderr (", 0) == 0 || line.rfind("  changes in the home:", 0) == 0)
        << "not a transcript line: " << line;
  }
  EXPECT_EQ(product_lines, 9 + 1 + 2);  // stdout, stderr, the two changes
}

// Returns the number in the first mark, or 0 if nothing was cut. The searched text is 9 characters
// long, so the digits start at at + 9, and stoull stops at the space after them. The streams given
// here must not contain "[... " themselves, or that could be found instead.
std::uint64_t left_out(const std::string& text) {
  const auto at = text.find("    [... ");
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + 9));
}

// A product that floods 100 MB: the process layer keeps 16 MiB and counts the rest; the
// transcript shows a short head and tail and says what it left out.
TEST(RenderProductRuns, CutsAFloodToItsHeadAndTail) {
  constexpr std::size_t kept = 16u << 20;
  constexpr std::uint64_t written = 100'000'000;
  ProductRunRecord run = hook_check_run();
  std::string& out = run.standard_output.kept;
  out.reserve(kept);
  out = "first line\n";
  while (out.size() < kept - 11)
    out += "flood flood flood flood flood flood flood\n";
  // The loop ends at or past this size, so this cuts the overshoot. The closing text is 11 bytes
  // long and brings the stream to exactly 16 MiB.
  out.resize(kept - 11, 'z');
  out += "\nlast line\n";
  // 100000000 - 16777216 = 83222784 bytes count as dropped, so the heading must still give the
  // full 100000000.
  run.standard_output.dropped = written - kept;

  const std::string text = render_product_runs({run});
  EXPECT_LT(text.size(), 6000u);
  EXPECT_NE(text.find("  stdout (100000000 bytes, head and tail shown):\n      first line\n"),
            std::string::npos);
  // Less than 4096 of the kept bytes may be shown. The first mark counts only the gap between head
  // and tail; the dropped bytes have a mark of their own after the tail.
  EXPECT_GT(left_out(text), kept - 4096);
  EXPECT_NE(text.find("      last line\n    [... " + std::to_string(written - kept) +
                      " more bytes were not kept by the suite ...]\n"),
            std::string::npos);

  // The transcript keeps only what it can show; the report does not change.
  ProductRunRecord compacted = run;
  // Works on a copy, so that its rendering can be compared with the text of the full stream. The
  // total must survive the cut, because the heading prints it.
  compact_stream(compacted.standard_output);
  EXPECT_EQ(compacted.standard_output.kept.size(), 2 * compact_window);
  EXPECT_EQ(compacted.standard_output.total(), written);
  EXPECT_EQ(render_product_runs({compacted}), text);
}

// What the report shows of a stream stays short however the bytes expand when shown: a line
// feed becomes an indented line, an escape byte four characters, an invalid byte three.
TEST(RenderProductRuns, AFloodOfLinesOrEscapesStaysShort) {
  const std::pair<const char*, std::string> floods[] = {
      {"line feeds", std::string(100000, '\n')},
      {"short lines",
       [] {
         std::string lines;
         for (int i = 0; i < 20000; ++i)
           lines += "a\n";
         return lines;
       }()},
      {"escape bytes", std::string(100000, '\x1b')},
      {"invalid bytes", std::string(100000, '\xFF')},
      {"bidirectional overrides",
       [] {
         std::string text;
         for (int i = 0; i < 30000; ++i)
           text += "\xE2\x80\xAE";
         return text;
       }()},
  };
  for (const auto& [what, bytes] : floods) {
    ProductRunRecord run = hook_check_run();
    run.standard_output.kept = bytes;
    // Leaves the flood as the only output, so the limits below measure it alone.
    run.standard_error = {};
    const std::string text = render_product_runs({run});
    // Limiting the bytes taken is not enough: 4096 line feeds, each shown as 6 spaces and a line
    // feed, would make 28672 characters.
    EXPECT_LT(text.size(), 6000u) << what;
    EXPECT_LT(lines_of(text).size(), 100u) << what;
    // For 100000 bytes the mark must say more than 95904, so the count is in bytes of the stream
    // and not in characters shown.
    EXPECT_GT(left_out(text), bytes.size() - 4096) << what;
  }
}

// The cut never splits a character: no U+FFFD appears that the product did not write, and the
// bytes left out count exactly what was not shown.
TEST(RenderProductRuns, CutsOnCharacterBoundaries) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  ProductRunRecord run = hook_check_run();
  // The head's 2048th byte falls inside the emoji at 2046..2049; the tail's first byte falls
  // inside the one at size-2050..size-2047.
  std::string out(2046, 'h');
  out += emoji;
  out += std::string(6000, 'm');
  out += emoji;
  out += std::string(2046, 't');
  // The stream is 2046 + 4 + 6000 + 4 + 2046 = 10100 bytes long. Without the two ends of 2046, the
  // mark must say 6008.
  run.standard_error.kept = out;

  const std::string text = render_product_runs({run});
  // Half an emoji would be invalid bytes and would show up as U+FFFD.
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);
  // Head: 2046 bytes; tail: the 2046 't's; left out: both emoji and the middle.
  EXPECT_NE(text.find("    [... " + std::to_string(out.size() - 2046 - 2046) + " bytes left out"),
            std::string::npos);
  // The head does not end in a line feed, yet the mark must start on a new line, and so must the
  // tail after it.
  EXPECT_NE(text.find("      " + std::string(2046, 'h') + "\n    [..."), std::string::npos);
  EXPECT_NE(text.find("...]\n      " + std::string(2046, 't') + "\n"), std::string::npos);
}

}  // namespace
}  // namespace support
