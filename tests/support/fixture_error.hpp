// How a fixture reports an error (a directory it cannot make, a spool it cannot read, a product
// it cannot start): the error's own description, at the place of the fixture's caller. The
// harness shows it as it shows a failed check; the explorer, which runs no tests, catches it as
// a set-up error of its own.
#pragma once

#include <source_location>
#include <string>

namespace support {

// Deliberately not a std::exception, as a failed check is not: a test's own catch of
// std::exception cannot swallow a fixture's error.
class FixtureError {
 public:
  FixtureError(std::string message, std::source_location where);
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }
  // Taken where the error was raised, when backtraces are on.
  const std::string& backtrace() const noexcept { return backtrace_; }

 private:
  std::string message_;
  std::source_location where_;
  std::string backtrace_;
};

// Ends the calling test (or the explorer's set-up) with `message` as it stands.
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

}  // namespace support
