#include "failure_notes.hpp"

#include <cxxabi.h>

#include <exception>
#include <new>
#include <typeinfo>
#include <utility>

#include "backtrace.hpp"
#include "failure_translators.hpp"
#include "harness/check.hpp"
#include "harness/notes.hpp"

namespace harness {
namespace {

thread_local std::vector<FailureNote>* current_notes = nullptr;

void attach(FailureNote note) {
  // With no scope open on this thread the pointer is null and the note is dropped.
  if (std::vector<FailureNote>* notes = current_notes) notes->push_back(std::move(note));
}

std::string why_unmade() {
  try {
    throw;
  } catch (const Failure& failure) {
    return failure.message();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    if (std::optional<TranslatedFailure> failure = translate_current_exception()) {
      return std::move(failure->message);
    }
    const std::type_info* type = abi::__cxa_current_exception_type();
    return "an exception of type " +
           (type != nullptr ? readable_type_name(*type) : std::string("unknown")) +
           ", which carries no message";
  }
}

std::string make_text(FailureNote& note) {
  // The text is moved out, so a vector can be rendered only once.
  if (auto* text = std::get_if<std::string>(&note)) return std::move(*text);
  try {
    return std::get<std::function<std::string()>>(note)();
  } catch (...) {
    return "note: a failure note could not be made: " + why_unmade();
  }
}

}  // namespace

void note_on_failure(std::string text) {
  attach(std::move(text));
}

void note_on_failure(std::function<std::string()> make_text) {
  // An empty std::function is dropped here, because calling it later would throw
  // std::bad_function_call.
  if (make_text) attach(std::move(make_text));
}

FailureNotesScope::FailureNotesScope(std::vector<FailureNote>& notes) noexcept
    : previous_(current_notes) {
  current_notes = &notes;
}

FailureNotesScope::~FailureNotesScope() {
  current_notes = previous_;
}

std::string render_failure_notes(std::vector<FailureNote>& notes) {
  std::string rendered;
  for (FailureNote& note : notes) {
    try {
      const std::string text = make_text(note);
      rendered += text;
      if (text.empty() || text.back() != '\n') rendered += '\n';
    } catch (const std::bad_alloc&) {
      // Evidence is worth less than the failure it explains: this note goes, the rest stay.
      rendered += "note: a failure note could not be shown: out of memory\n";
    }
  }
  return rendered;
}

}  // namespace harness
