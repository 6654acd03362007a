#include "utf8_lossy.hpp"

#include <cstddef>

#include "common/utf8.hpp"

namespace hook_chain {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const utf8::Step step = utf8::decode_step(bytes, at);
    if (step.well_formed) {
      text.append(bytes.substr(at, step.length));
    } else {
      text.append(replacement_character);
    }
    at += step.length;
  }
  return text;
}

}  // namespace hook_chain
