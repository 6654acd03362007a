// The transcript of the product runs of the test running on this thread, shown only if it fails.
#pragma once

#include "run_transcript.hpp"

namespace hook_chain {

// Appends `run` to the current test's transcript. The first run of a test makes the transcript
// and attaches it to the test as a failure-only note; the harness drops the note when the test
// ends, and with it the transcript, so the next test on this thread starts a new one. Outside a
// harness test the run is dropped.
void record_product_run(ProductRunRecord run);

}  // namespace hook_chain
