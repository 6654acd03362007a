// Failures raised through another library's type: a fixture reports its errors through a type of
// its own library, and teaches the harness once how to show it, as a failed check is shown: its
// message, at its place, with the backtrace taken where it was raised.
#pragma once

#include <optional>
#include <source_location>
#include <string>

namespace harness {

struct TranslatedFailure {
  std::string message;
  std::source_location where;
  std::string backtrace;
};

// Called inside a catch block: rethrows the exception in flight (`throw;`) to look at it, and
// returns the failure it stands for, or nothing when it is not of the translator's type.
using FailureTranslator = std::optional<TranslatedFailure> (*)();

// Registers a translator for every test thread; meant for a static object beside the type's
// throw, so that a program that can raise the type has taught the harness before main.
void add_failure_translator(FailureTranslator translator);

// The stack of the calling thread as text, or empty while backtraces are switched off; for a
// type that is translated, to take where it is raised.
std::string backtrace_if_enabled();

}  // namespace harness
