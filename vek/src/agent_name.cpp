#include "vek/agent_name.hpp"

namespace vek {

bool is_plain_agent_name(std::string_view name) {
  // A leading dot covers "." and ".." as well as vek's own files beside the perches.
  if (name.empty() || name.front() == '.') return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace vek
