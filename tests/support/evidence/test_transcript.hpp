// The transcript of the product runs of the test running on this thread, shown only if it fails.
#pragma once

#include "support/evidence/run_transcript.hpp"

namespace support {

// Appends `run` to the current test's transcript. The first run of a test makes the transcript
// in the test's context and attaches a failure-only note that shows it; the transcript goes with
// the context when the test ends. Outside a harness test (or on a thread the test started) the
// run is dropped.
void record_product_run(ProductRunRecord run);

}  // namespace support
