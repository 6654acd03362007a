// An agent is registered when its perch (a real directory, not a link) holds info.json, a
// regular file; the record ties it to a session.
#pragma once

#include <optional>
#include <string>

#include "vek/layout.hpp"

namespace vek {

bool is_registered(const Perch& perch);

// The session id the record names; nothing when the perch or its record is missing, or the
// record is not a JSON object with a string "session_id". Throws with a one-line reason when
// the perch or the record is there but unusable (a link, a directory, a FIFO, too large).
std::optional<std::string> registered_session(const Perch& perch);

}  // namespace vek
