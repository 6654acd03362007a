// Asking the registered translators about the exception in flight.
#pragma once

#include <optional>

#include "harness/failure_translation.hpp"

namespace harness {

// Inside a catch block: the failure the exception in flight stands for, by the first translator
// that knows its type, or nothing.
std::optional<TranslatedFailure> translate_current_exception();

}  // namespace harness
