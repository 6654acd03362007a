// The faults a vek build can commit against the hook chain. Each one wraps a run of the real
// product: it may look at the sandbox before the run, and breaks one thing after it.
#pragma once

#include <functional>
#include <string_view>

#include "product_run.hpp"

namespace vek_faulty {

// Runs the real product, filling in the run's outputs and exit status.
using RealProduct = std::function<void(ProductRun&)>;
using InjectFault = void (*)(ProductRun& run, const RealProduct& real_product);

// The fault of that name, or nullptr when there is none.
InjectFault find_fault(std::string_view name);

}  // namespace vek_faulty
