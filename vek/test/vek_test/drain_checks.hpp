// Runs hook-check as often as a backlog needs: one check hands out a bounded share of it.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "vek_test/temp_home.hpp"

namespace vek_test {

// The bodies of one hook-check's reply, repeats kept; none for an empty output.
std::multiset<std::string> shown_bodies(std::string_view stdout_text);

// Runs hook-check for `session_id` until one shows nothing, and returns every body shown, repeats
// kept. Throws when a check fails or `max_checks` checks all showed something.
std::multiset<std::string> check_until_nothing_shown(const TempHome& home,
                                                     const std::string& session_id, int max_checks);

}  // namespace vek_test
