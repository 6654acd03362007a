#include "test_transcript.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "harness/notes.hpp"

namespace hook_chain {

namespace {

using Transcript = std::vector<ProductRunRecord>;

// Owned by the note of the test running on this thread; expires when the harness drops it.
thread_local std::weak_ptr<Transcript> current_transcript;

}  // namespace

void record_product_run(ProductRunRecord run) {
  std::shared_ptr<Transcript> transcript = current_transcript.lock();
  if (!transcript) {
    transcript = std::make_shared<Transcript>();
    current_transcript = transcript;
    harness::note_on_failure([transcript] { return render_product_runs(*transcript); });
  }
  transcript->push_back(std::move(run));
}

}  // namespace hook_chain
