#include "vek/hook_input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "vek/posix_io.hpp"

namespace vek {

namespace {

// Hosts send a few kilobytes (a prompt at most); anything near this is not a hook input.
constexpr std::size_t kMaxHookInputBytes = 16 * 1024 * 1024;

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Whether `text` is already one whole JSON object: a host may write it and keep its end of the
// pipe open. Only tried when the text ends in '}', so a long input is not parsed over and over.
bool is_whole_object(std::string_view text) {
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  // Parsed as the input is parsed after: one parser in the program's pages, not two.
  return last != std::string_view::npos && text[last] == '}' &&
         !nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false).is_discarded();
}

// Standard input up to its end or, sooner, up to a whole JSON object; within the deadline.
std::string read_within_deadline(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kHookInputDeadline;
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Nothing at all leaves the session to VEK_SESSION_ID, as an empty input does.
      if (is_blank(text)) return text;
      throw std::runtime_error("the host did not end the hook input within " +
                               std::to_string(kHookInputDeadline.count()) + " s");
    }
    pollfd input{fd, POLLIN, 0};
    const int ready = ::poll(&input, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      common::throw_errno("cannot read the hook input");
    }
    if (ready == 0) continue;
    if ((input.revents & POLLNVAL) != 0)
      throw common::system_error(EBADF, "cannot read the hook input");
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      common::throw_errno("cannot read the hook input");
    }
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > kMaxHookInputBytes)
      throw std::runtime_error("hook input is larger than 16 MiB");
    text.append(buffer, static_cast<std::size_t>(n));
    if (is_whole_object(text)) return text;
  }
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
  return parse_hook_input(read_within_deadline(STDIN_FILENO), std::getenv("VEK_SESSION_ID"));
}

}  // namespace vek
