#include "support/fixture_error.hpp"

#include <optional>
#include <utility>

#include "harness/failure_translation.hpp"

namespace support {
namespace {

std::optional<harness::TranslatedFailure> translate_fixture_error() {
  try {
    throw;
  } catch (const FixtureError& error) {
    return harness::TranslatedFailure{error.message(), error.where(), error.backtrace()};
  } catch (...) {
    return std::nullopt;
  }
}

// Here, beside the constructor, so that every program that can raise the error links this too.
[[maybe_unused]] const bool translator_registered =
    (harness::add_failure_translator(&translate_fixture_error), true);

}  // namespace

FixtureError::FixtureError(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where), backtrace_(harness::backtrace_if_enabled()) {}

void fail(std::string message, std::source_location where) {
  throw FixtureError(std::move(message), where);
}

}  // namespace support
