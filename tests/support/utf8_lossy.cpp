#include "utf8_lossy.hpp"

#include <cstddef>
#include <cstdint>

namespace hook_chain {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

struct LeadByte {
  std::size_t length = 0;  // 0: never starts a sequence
  std::uint8_t second_min = 0x80;
  std::uint8_t second_max = 0xBF;
};

// Well-formed byte sequences: the second byte's range depends on the lead, which rules out
// overlong forms, surrogates and code points past U+10FFFF.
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

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[at]);
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++at;
      continue;
    }
    const LeadByte kind = classify(lead);
    if (kind.length == 0) {
      text.append(replacement_character);
      ++at;
      continue;
    }
    // How many bytes, from `at`, form a well-formed prefix of a sequence.
    std::size_t valid = 1;
    while (valid < kind.length && at + valid < bytes.size()) {
      const auto next = static_cast<std::uint8_t>(bytes[at + valid]);
      const bool fits = valid == 1 ? next >= kind.second_min && next <= kind.second_max
                                   : next >= 0x80 && next <= 0xBF;
      if (!fits) break;
      ++valid;
    }
    if (valid == kind.length) {
      text.append(bytes.substr(at, valid));
      at += valid;
    } else {
      // The maximal subpart is the well-formed prefix that the next byte (or the end) breaks.
      text.append(replacement_character);
      at += valid;
    }
  }
  return text;
}

}  // namespace hook_chain
