// The translators registered for other libraries' failure types, asked in the order registered.
#include "harness/failure_translation.hpp"

#include <mutex>
#include <vector>

#include "common/never_destroyed.hpp"
#include "failure_translators.hpp"

namespace harness {
namespace {

struct Translators {
  std::mutex mutex;
  std::vector<FailureTranslator> registered;
};

// Registered during static initialisation, asked by worker threads and by a failure note made
// while the process ends.
Translators& translators() {
  static common::NeverDestroyed<Translators> instance;
  return instance.get();
}

}  // namespace

void add_failure_translator(FailureTranslator translator) {
  Translators& all = translators();
  const std::lock_guard lock(all.mutex);
  all.registered.push_back(translator);
}

std::optional<TranslatedFailure> translate_current_exception() {
  std::vector<FailureTranslator> registered;
  {
    Translators& all = translators();
    const std::lock_guard lock(all.mutex);
    registered = all.registered;
  }
  for (const FailureTranslator translator : registered) {
    if (std::optional<TranslatedFailure> failure = translator()) return failure;
  }
  return std::nullopt;
}

}  // namespace harness
