#include "hook_input.hpp"

#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "posix_io.hpp"

namespace vek {

namespace {

// Hosts send a few kilobytes (a prompt at most); anything near this is not a hook input.
constexpr std::size_t kMaxHookInputBytes = 16 * 1024 * 1024;

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

HookInput parse_hook_input(std::string_view text, const char* session_from_environment) {
  HookInput input{"", std::string(kDefaultHookEvent)};
  // Empty input is no object at all, which leaves the environment's session id to stand.
  if (!is_blank(text)) {
    const auto object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) throw std::runtime_error("hook input is not a JSON object");
    if (const auto session = object.find("session_id"); session != object.end()) {
      if (!session->is_string()) throw std::runtime_error("hook input session_id is not a string");
      input.session_id = session->get<std::string>();
    }
    if (const auto event = object.find("hook_event_name");
        event != object.end() && event->is_string() && !event->get<std::string>().empty()) {
      input.event_name = event->get<std::string>();
    }
  }
  if (input.session_id.empty() && session_from_environment != nullptr) {
    input.session_id = session_from_environment;
  }
  if (input.session_id.empty()) {
    throw std::runtime_error(
        "no session id: the hook input has no session_id and VEK_SESSION_ID "
        "is not set");
  }
  return input;
}

HookInput read_hook_input() {
  const ReadResult text =
      read_up_to(STDIN_FILENO, kMaxHookInputBytes, "cannot read the hook input");
  if (!text.complete) throw std::runtime_error("hook input is larger than 16 MiB");
  return parse_hook_input(text.bytes, std::getenv("VEK_SESSION_ID"));
}

}  // namespace vek
