// Lossy UTF-8 decoding, as captured product output is read.
#pragma once

#include <string>
#include <string_view>

namespace hook_chain {

// Returns `bytes` with every maximal ill-formed subpart replaced by one U+FFFD (the Unicode
// standard's recommended practice); well-formed sequences pass unchanged. Decode a capture
// whole: a sequence split between two reads is well-formed once joined.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace hook_chain
