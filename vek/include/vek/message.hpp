#pragma once

#include <cstdint>
#include <string>

namespace vek {

// One message on its way to an agent.
struct Message {
  std::string sender;
  std::string body;
  std::int64_t sent_at = 0;  // Unix seconds
  // A time another tool stored in a form of its own (a real, a date text): shown as it stands,
  // where sent_at is only the best reading of it for the order.
  std::string time_as_stored;
};

}  // namespace vek
