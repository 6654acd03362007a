// The four failure message forms; each helper throws harness::Failure with its text byte-exact.
#include "harness/check.hpp"

#include <utility>

namespace harness {

void fail(std::string message, std::source_location where) {
  // Constructing the Failure here also takes the backtrace, while the failing test's stack still
  // exists.
  throw Failure(std::move(message), where);
}

void check(bool condition, std::string_view condition_text, std::source_location where) {
  if (!condition) {
    std::string message = "assertion failed: ";
    message += condition_text;
    throw Failure(std::move(message), where);
  }
}

void check_that(bool condition, std::string_view message, std::source_location where) {
  if (!condition) throw Failure(std::string(message), where);
}

namespace detail {

// Without `text` the colon is left out. For example, 4 against 5 with the text "small sums" gives
// "assertion `left == right` failed: small sums", then "  left: 4" and " right: 5"; the uneven
// indents line up the colons.
void fail_equality(std::optional<std::string_view> text, const std::string& actual,
                   const std::string& expected, std::source_location where) {
  std::string message = "assertion `left == right` failed";
  if (text) {
    message += ": ";
    message += *text;
  }
  message += "\n  left: ";
  message += actual;
  message += "\n right: ";
  message += expected;
  throw Failure(std::move(message), where);
}

}  // namespace detail
}  // namespace harness
