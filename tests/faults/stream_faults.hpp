// Faults in how the product uses its standard streams: each passes every scenario, whose input
// comes in one write and whose replies are small, and shows only when a host hands the input
// over in pieces or reads a large reply late.
#pragma once

#include "faults.hpp"

namespace faults {

// deliver waits until its input is readable, then reads it without blocking and takes the first
// "would block" for its end: of an input written in pieces, it stores the first only.
void deliver_reads_until_would_block(ProductRun& run, const RealProduct& real_product);
// hook-check writes its reply without blocking and drops what the pipe does not take, after the
// real hook-check has flagged every message in it: a reply past the pipe's buffer, read late or
// not at once, loses its tail.
void check_drops_what_does_not_fit(ProductRun& run, const RealProduct& real_product);

}  // namespace faults
