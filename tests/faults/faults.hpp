// The faults a vek build can commit against the hook chain. Each one wraps a run of the real
// product: it may look at the sandbox before the run, and breaks one thing after it.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "product_run.hpp"

namespace faults {

// check-floods-stdout adds this many bytes of 'x' to hook-check's stdout: past the suite's 16 MiB
// keep limit.
inline constexpr std::size_t flood_bytes = std::size_t{20} << 20;
// idle-links-marker-out-and-exits-1 points .idle-ready here, out of the home.
inline constexpr std::string_view outside_link_target = "/etc";

// Runs the real product, filling in the run's outputs and exit status.
using RealProduct = std::function<void(ProductRun&)>;
using InjectFault = void (*)(ProductRun& run, const RealProduct& real_product);

// The fault of that name, or nullptr when there is none.
InjectFault find_fault(std::string_view name);

}  // namespace faults
