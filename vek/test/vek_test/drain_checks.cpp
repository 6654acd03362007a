/*
 * Runs hook-check repeatedly and pools the bodies it shows, so that a test can compare the whole
 * drained backlog with what it expects. Each reply is parsed in full, so a malformed one throws
 * too.
 */
#include "vek_test/drain_checks.hpp"

#include <stdexcept>

#include "vek_test/reply_reader.hpp"

namespace vek_test {

std::multiset<std::string> shown_bodies(std::string_view stdout_text) {
  std::multiset<std::string> bodies;
  // Empty output has to be caught here, since read_reply would throw on text that is not JSON.
  if (stdout_text.empty()) return bodies;
  for (const ShownMessage& message : read_reply(stdout_text).messages)
    bodies.insert(message.body);
  return bodies;
}

std::multiset<std::string> check_until_nothing_shown(const TempHome& home,
                                                     const std::string& session_id,
                                                     int max_checks) {
  std::multiset<std::string> all;
  for (int check = 0; check < max_checks; ++check) {
    const Result result = run(home.vek({"hook-check"}, session_id), hook_input(session_id));
    if (result.exit_code != 0 || !result.stderr_bytes.empty()) {
      throw std::runtime_error("hook-check " + std::to_string(check + 1) + " ended with " +
                               std::to_string(result.exit_code) + ": " + result.stderr_bytes);
    }
    // The empty check counts towards the limit: with max_checks 3, at most two checks may show
    // messages.
    if (result.stdout_bytes.empty()) return all;
    all.merge(shown_bodies(result.stdout_bytes));
  }
  throw std::runtime_error("still showing messages after " + std::to_string(max_checks) +
                           " checks");
}

}  // namespace vek_test
