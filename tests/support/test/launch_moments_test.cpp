// Faults at moments and the input's pacing, carried by the one launcher as data: the wait for a
// kill or a pause reads the outputs meanwhile, only a late reader holds a writer back (and says
// whether it did), and an input in pieces reaches the product piece by piece. The product is
// fake_product, in the mode each test gives.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/launch.hpp"
#include "support/sandbox.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;

Launched launch_fake(const SandboxHome& home, std::vector<std::string> mode,
                     const RunFaults& faults, std::string input = {}, int pieces = 1,
                     std::chrono::microseconds gap = {}) {
  Launch launch;
  launch.command = {FAKE_PRODUCT, std::move(mode), {}, {}};
  launch.home = home.path();
  launch.faults = faults;
  launch.input = std::move(input);
  launch.input_pieces = pieces;
  launch.piece_gap = gap;
  launch.list_home_changes = false;
  launch.bound = 20s;
  return launch_product(launch);
}

// The wait for a kill held a writer as a stalled host does: a run that wrote more than the
// pipe holds was killed with only the pipe's worth read.
TEST(LaunchMoments, WaitForAKillReadsTheOutputMeanwhile) {
  const SandboxHome home = setup_sandbox_home();
  const std::string text(100 << 10, 'a');  // past the pipe's 64 KiB
  RunFaults killed;
  killed.kill_at = 300ms;
  const Launched run =
      launch_fake(home, {"say-then-sleep", text, (home.path() / "pid").string()}, killed);
  EXPECT_TRUE(run.killed);
  EXPECT_EQ(run.stdout_bytes, text);
  EXPECT_EQ(run.stderr_bytes, text);
}

TEST(LaunchMoments, LateReadHoldsOnlyAWriterPastThePipesBuffer) {
  const struct {
    std::vector<std::string> mode;
    std::size_t output;
    bool held;
  } cases[] = {
      {{"hex", "41"}, 1, false},            // ended while the host was late
      {{"flood", "300000"}, 300000, true},  // waited for the host to read
  };
  for (const auto& c : cases) {
    const SandboxHome home = setup_sandbox_home();
    RunFaults late;
    late.read_late = 200ms;
    const Launched run = launch_fake(home, c.mode, late);
    EXPECT_TRUE(run.stalled) << c.mode.front();
    EXPECT_EQ(run.stall_held, c.held) << c.mode.front();
    EXPECT_EQ(run.stdout_bytes.size(), c.output) << c.mode.front();
    EXPECT_EQ(run.exit_code, 0) << c.mode.front();
  }
}

// A deliver's input came in one write, so a product that reads only what is there at first
// was never caught: in pieces, each arrives as a read of its own, at its time.
TEST(LaunchMoments, InputInPiecesArrivesPieceByPieceAtItsTime) {
  const SandboxHome home = setup_sandbox_home();
  const Launched run = launch_fake(home, {"reads"}, {}, std::string(90, 'b'), 3, 60ms);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_bytes;
  std::istringstream lines(run.stdout_bytes);
  std::vector<std::pair<int, int>> reads;  // bytes, ms after the first
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find('@');
    reads.emplace_back(std::stoi(line.substr(0, at)), std::stoi(line.substr(at + 1)));
  }
  ASSERT_EQ(reads.size(), 3U) << run.stdout_bytes;
  for (const auto& [bytes, at] : reads)
    EXPECT_EQ(bytes, 30) << run.stdout_bytes;
  // The pieces are written 0, 60 and 120 ms after the spawn, and the first was read before the
  // second came, so the last is read more than 60 ms after the first; how late is the machine's.
  EXPECT_LE(reads[0].second, reads[1].second) << run.stdout_bytes;
  EXPECT_GE(reads[2].second - reads[0].second, 60) << run.stdout_bytes;
}

// A kill planned within the run's first millisecond lands there: moments count from the spawn,
// as the run's life does, to the microsecond.
TEST(LaunchMoments, KillWithinTheFirstMillisecondLandsAndTheLifeIsKept) {
  const SandboxHome home = setup_sandbox_home();
  RunFaults early;
  early.kill_at = 200us;
  const Launched killed = launch_fake(home, {"sleep"}, early);
  EXPECT_TRUE(killed.killed);
  const Launched ended = launch_fake(home, {"nap", "50"}, {});
  EXPECT_FALSE(ended.killed);
  EXPECT_GE(ended.life, 50ms);
  EXPECT_LT(ended.life, ended.record.wall_time);
}

}  // namespace
}  // namespace support
