// Failures and the check helpers. A failed check throws harness::Failure, which ends the test at
// once; the harness catches it at the run function's boundary.
#pragma once

#include <optional>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "harness/failure_translation.hpp"

namespace harness {

// Deliberately not a std::exception, so a test's own `catch (const std::exception&)` cannot
// swallow a failed check.
class Failure {
 public:
  Failure(std::string message, std::source_location where)
      : message_(std::move(message)), where_(where), backtrace_(backtrace_if_enabled()) {}
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }
  // Taken where the failure was raised, since the stack is gone by the time the harness sees it.
  const std::string& backtrace() const noexcept { return backtrace_; }

 private:
  std::string message_;
  std::source_location where_;
  std::string backtrace_;
};

// Ends the test with `message` as it stands.
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// A condition without text of its own: "assertion failed: " + the condition's text.
void check(bool condition, std::string_view condition_text,
           std::source_location where = std::source_location::current());

// A check that carries its own message, used as it stands.
void check_that(bool condition, std::string_view message,
                std::source_location where = std::source_location::current());

// The same with a message made only when the check fails, for a message that quotes what a
// passing test need not copy (a product's output, a file's contents).
template <typename MakeMessage>
requires std::is_invocable_r_v<std::string, MakeMessage&>
void check_that(bool condition, MakeMessage&& make_message,
                std::source_location where = std::source_location::current()) {
  if (!condition) fail(make_message(), where);
}

namespace detail {
template <typename T>
std::string describe(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else {
    std::ostringstream out;
    out << value;
    return std::move(out).str();
  }
}
[[noreturn]] void fail_equality(std::optional<std::string_view> text, const std::string& actual,
                                const std::string& expected, std::source_location where);
}  // namespace detail

// Equality without text: "assertion `left == right` failed\n  left: A\n right: E".
template <typename A, typename E>
void check_eq(const A& actual, const E& expected,
              std::source_location where = std::source_location::current()) {
  if (!(actual == expected)) {
    detail::fail_equality(std::nullopt, detail::describe(actual), detail::describe(expected),
                          where);
  }
}

// Equality with text: "assertion `left == right` failed: TEXT\n  left: A\n right: E".
template <typename A, typename E>
void check_eq(const A& actual, const E& expected, std::string_view text,
              std::source_location where = std::source_location::current()) {
  if (!(actual == expected)) {
    detail::fail_equality(text, detail::describe(actual), detail::describe(expected), where);
  }
}

// Equality with text made only when the check fails.
template <typename A, typename E, typename MakeText>
requires std::is_invocable_r_v<std::string, MakeText&>
void check_eq(const A& actual, const E& expected, MakeText&& make_text,
              std::source_location where = std::source_location::current()) {
  if (!(actual == expected)) {
    detail::fail_equality(make_text(), detail::describe(actual), detail::describe(expected), where);
  }
}

}  // namespace harness
