// Failure-only notes: context that a test attaches to itself and that the report shows only when
// the test fails.
//
// Each note belongs to the test that runs on the calling thread; called anywhere else (outside a
// harness test, or on a thread the test started itself) it does nothing. When the test fails, its
// notes are written, in the order attached and each ending in a line end, just before its failure
// report: into its captured output, or, with capture off, onto the console at the moment it
// fails. When it passes they are dropped unread.
#pragma once

#include <functional>
#include <string>

namespace harness {

void note_on_failure(std::string text);

// `make_text` is called only if the test fails, after the test's own scope has ended: it must own
// (capture by value, or share) whatever it reads, or read what is attached to the test's
// TestContext, which outlives the test's notes. If it throws, the note reads
// "note: a failure note could not be made: " and the exception's text, and the run goes on.
void note_on_failure(std::function<std::string()> make_text);

}  // namespace harness
