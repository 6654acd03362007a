/*
 * Passes the name of each step to the one installed observer; without one, a step does nothing.
 */
#include "vek/drain_steps.hpp"

namespace vek {

namespace {
DrainObserver installed_observer = nullptr;
}  // namespace

void set_drain_observer(DrainObserver observer) noexcept {
  installed_observer = observer;
}

void drain_step(std::string_view step) {
  if (installed_observer != nullptr) installed_observer(step);
}

}  // namespace vek
