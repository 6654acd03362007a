// The power supply: a run waits while a cut is under way, and starts only after the instant the
// cut reports the power came back.
#include "explore/power_supply.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/files.hpp"
#include "support/sandbox.hpp"

namespace explore {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The judge counts a run as after the cut when it started at or after the cut's instant; that
// instant was taken once the cutting thread had been woken, so a run that started in between
// read as before it, and a message it showed again as a repeat on one side of the cut.
TEST(PowerSupply, ARunWaitingOutTheCutStartsAfterThePowerCameBack) {
  const support::SandboxHome home = support::setup_sandbox_home();
  support::write_file(home.path() / "file", "content");
  PowerSupply power(home.path(), true);
  for (int round = 0; round < 20; ++round) {
    PowerSupply::Run cutter = power.start_run();
    power.cut(cutter);
    std::optional<Clock::time_point> started;
    std::thread waiting([&] {
      const PowerSupply::Run run = power.start_run();
      started = Clock::now();
    });
    std::this_thread::sleep_for(1ms);  // the waiting run is most often blocked by now
    const PowerSupply::CutEnd end = power.complete_cut(cutter);
    waiting.join();
    ASSERT_TRUE(started.has_value());
    EXPECT_GE(*started, end.power_back) << "round " << round;
  }
}

}  // namespace
}  // namespace explore
