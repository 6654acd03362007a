#pragma once

#include <cstdint>
#include <string>

namespace vek {

// One message on its way to an agent.
struct Message {
  std::string sender;
  std::string body;
  std::int64_t sent_at = 0;  // Unix seconds
};

}  // namespace vek
