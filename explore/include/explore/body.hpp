// Message bodies of a history: letters and digits only, so any sane reply encoding leaves them
// intact, unique per message, and carrying a checksum, so a torn or altered body is recognised.
//
// A body reads "vekB" + the message number (6 digits) + letters + "K" + a checksum (6 digits) of
// everything before the "K".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace explore {

// The most letters a body carries: most carry 8 to 64, the large ones of some histories more.
inline constexpr std::size_t most_body_letters = 24 << 10;

// Whether the history planned from `seed` sends large bodies: about one in five does, so that a
// reply holding a few passes the pipe's 64 KiB and a host that reads it late holds its writer.
bool large_bodies(std::uint64_t seed);

// The body of message `number` in a history planned from `seed`: its letters and their number
// follow from both.
std::string message_body(std::uint64_t seed, int number);

// True when `text` has a body's whole form: the prefix, 6 digits, 8 to `most_body_letters`
// letters, "K" and 6 digits, whether or not its checksum holds. Only such a string can be a body
// altered; anything shorter is a fragment (a preview of a body's head, say), which is no body at
// all.
bool has_body_form(std::string_view text);

// The message number of a well-formed body (its checksum holds); none otherwise.
std::optional<int> body_number(std::string_view text);

// Every stretch of letters and digits in `output` that starts with "vekB": what a product showed
// of the bodies, whole, torn or altered.
std::vector<std::string_view> shown_bodies(std::string_view output);

// True when `output`, white space around it aside, is one whole JSON object or array: strings
// and their escapes honoured, every bracket closed, nothing after the last. What a reply cut
// short by a kill is not.
bool reply_complete(std::string_view output);

}  // namespace explore
