// The steps of a drain, named where hook-check passes them, so that a test build of the hook can
// stop at each one and interleave senders and kills with it. The vek executable installs no
// observer: there, passing a step costs one test of a null pointer.
#pragma once

#include <string_view>

namespace vek {

using DrainObserver = void (*)(std::string_view step);

void set_drain_observer(DrainObserver observer) noexcept;

void drain_step(std::string_view step);

}  // namespace vek
