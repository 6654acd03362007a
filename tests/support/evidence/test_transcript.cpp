#include "support/evidence/test_transcript.hpp"

#include <utility>
#include <vector>

#include "harness/notes.hpp"
#include "harness/test_context.hpp"

namespace support {

namespace {

// The product runs of one test, attached to its context: made at the test's first run, with the
// failure note that shows them, and gone with the test.
class Transcript {
 public:
  Transcript() {
    // The context outlives the test's notes, so the note may read the transcript it belongs to.
    harness::note_on_failure([this] { return render_product_runs(runs_); });
  }
  void add(ProductRunRecord run) { runs_.push_back(std::move(run)); }

 private:
  std::vector<ProductRunRecord> runs_;
};

}  // namespace

void record_product_run(ProductRunRecord run) {
  harness::TestContext* test = harness::TestContext::current();
  if (test == nullptr) return;  // no test to show it
  test->attached<Transcript>().add(std::move(run));
}

}  // namespace support
