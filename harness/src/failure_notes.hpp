// The failure-only notes of the test running on this thread (harness/notes.hpp is their public
// face).
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace harness {

using FailureNote = std::variant<std::string, std::function<std::string()>>;

// While alive, note_on_failure() on this thread appends to `notes`; nested scopes restore the
// outer one when they end.
class FailureNotesScope {
 public:
  explicit FailureNotesScope(std::vector<FailureNote>& notes) noexcept;
  ~FailureNotesScope();
  FailureNotesScope(const FailureNotesScope&) = delete;
  FailureNotesScope& operator=(const FailureNotesScope&) = delete;

 private:
  std::vector<FailureNote>* previous_;
};

// The notes as the report shows them: in order, each ending in a line end, a callable's text
// made now. A callable that throws gives a one-line note with the exception's text instead; call
// this with no scope open on `notes`, so that a note attached while rendering goes nowhere.
std::string render_failure_notes(std::vector<FailureNote>& notes);

}  // namespace harness
