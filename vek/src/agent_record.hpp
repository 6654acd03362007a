// An agent is registered when its perch holds info.json; the record ties it to a session.
#pragma once

#include <optional>
#include <string>

#include "layout.hpp"

namespace vek {

bool is_registered(const Perch& perch);

// The session id the record names; nothing when the perch has no record, or a record that is
// not a JSON object with a string "session_id".
std::optional<std::string> registered_session(const Perch& perch);

}  // namespace vek
