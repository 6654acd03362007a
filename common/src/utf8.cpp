#include "common/utf8.hpp"

#include <cstdint>

namespace common::utf8 {
namespace {

struct LeadByte {
  std::size_t length = 0;  // 0: never starts a sequence
  std::uint8_t second_min = 0x80;
  std::uint8_t second_max = 0xBF;
};

// The second byte's range depends on the lead: narrowing it is what rules out overlong forms
// (E0, F0), surrogates (ED) and code points past U+10FFFF (F4); C0, C1 and F5..FF never lead.
LeadByte classify(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

}  // namespace

Step decode_step(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(bytes[at]);
  if (lead < 0x80) return {true, lead, 1};
  const LeadByte kind = classify(lead);
  if (kind.length == 0) return {false, 0, 1};

  // Payload bits of the lead: 5, 4 or 3 for sequences of 2, 3 or 4 bytes.
  char32_t code_point = lead & (0x7Fu >> kind.length);
  std::size_t valid = 1;  // bytes from `at` that still form a prefix of a well-formed sequence
  while (valid < kind.length && at + valid < bytes.size()) {
    const auto next = static_cast<std::uint8_t>(bytes[at + valid]);
    const std::uint8_t low = valid == 1 ? kind.second_min : 0x80;
    const std::uint8_t high = valid == 1 ? kind.second_max : 0xBF;
    if (next < low || next > high) break;
    code_point = (code_point << 6) | (next & 0x3Fu);
    ++valid;
  }
  if (valid < kind.length) return {false, 0, valid};
  return {true, code_point, valid};
}

}  // namespace common::utf8

namespace common::utf8 {

std::string decode_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  // Well-formed runs are copied whole, not sequence by sequence.
  std::size_t run_start = 0;
  walk(bytes, [&](const Piece& piece) {
    if (piece.well_formed) return;
    text.append(bytes.substr(run_start, piece.offset - run_start));
    text.append(kReplacement);
    run_start = piece.offset + piece.bytes.size();
  });
  text.append(bytes.substr(run_start));
  return text;
}

std::optional<std::size_t> first_ill_formed(std::string_view bytes) {
  std::optional<std::size_t> found;
  walk(bytes, [&](const Piece& piece) {
    if (!piece.well_formed) found = piece.offset;
    return piece.well_formed;
  });
  return found;
}

}  // namespace common::utf8
