// One step of UTF-8 decoding, the single place that knows which byte sequences are well-formed.
#pragma once

#include <cstddef>
#include <string_view>

namespace utf8 {

struct Step {
  bool well_formed = false;
  char32_t code_point = 0;  // meaningful only when well_formed
  // Bytes consumed: the whole sequence when well-formed, else the maximal ill-formed subpart
  // (never 0), so that one U+FFFD per step follows the Unicode standard's recommended practice.
  std::size_t length = 0;
};

// Decodes the sequence starting at byte `at` of `bytes`; `at` must be below bytes.size().
// Overlong forms, surrogates and code points past U+10FFFF are ill-formed.
Step decode_step(std::string_view bytes, std::size_t at);

}  // namespace utf8
