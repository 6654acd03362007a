#include "support/home_removal.hpp"

#include <atomic>

#include "harness/interrupt.hpp"
#include "support/interruption/interruption.hpp"
#include "support/sandbox.hpp"

namespace support {

namespace {

std::atomic<bool> in_background{false};

}  // namespace

void remove_released_homes_in_background() {
  if (in_background.exchange(true)) return;
  // The removal thread is the interruption's, which reaches it while the process ends; the
  // shutdown drains it once the tests are over.
  harness::on_shutdown(interruption::finish_removals);
}

void remove_released_home(const std::filesystem::path& path) noexcept {
  if (in_background && interruption::remove_directory_later(path)) return;
  interruption::remove_directory(path);
}

}  // namespace support
