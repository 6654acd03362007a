// UTF-8 decoding: the single place that knows which byte sequences are well-formed, and the one
// walk over a text that every reader of untrusted bytes goes through.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace common::utf8 {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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

// One piece of a walk: a well-formed sequence or a maximal ill-formed subpart.
struct Piece {
  std::size_t offset = 0;  // where `bytes` starts in the walked text
  std::string_view bytes;  // never empty
  bool well_formed = false;
  char32_t code_point = 0;  // meaningful only when well_formed
};

// Calls `visit(piece)` for each piece of `text`, in order. A visitor that returns bool ends the
// walk early by returning false; walk() returns whether it reached the end of the text.
template <typename Visitor>
bool walk(std::string_view text, Visitor&& visit) {
  for (std::size_t at = 0; at < text.size();) {
    const Step step = decode_step(text, at);
    const Piece piece{at, text.substr(at, step.length), step.well_formed, step.code_point};
    at += step.length;
    if constexpr (std::is_same_v<std::invoke_result_t<Visitor&, const Piece&>, bool>) {
      if (!visit(piece)) return false;
    } else {
      visit(piece);
    }
  }
  return true;
}

// `bytes` with each maximal ill-formed subpart replaced by one U+FFFD; well-formed sequences
// pass unchanged.
std::string decode_lossy(std::string_view bytes);

// The offset of the first ill-formed byte, or nothing when all of `bytes` is well-formed.
std::optional<std::size_t> first_ill_formed(std::string_view bytes);

}  // namespace common::utf8
