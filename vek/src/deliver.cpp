#include <unistd.h>

#include <stdexcept>
#include <string>

#include "agent_name.hpp"
#include "agent_record.hpp"
#include "clock.hpp"
#include "commands.hpp"
#include "common/utf8.hpp"
#include "diagnostics.hpp"
#include "layout.hpp"
#include "posix_io.hpp"
#include "spool.hpp"

namespace vek {

namespace {

constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

// The text on standard input without the line end a shell pipeline adds.
std::string read_message() {
  // Two bytes of slack for that line end; past them the message is too large whatever follows.
  ReadResult input =
      read_up_to(STDIN_FILENO, kMaxMessageBytes + 2, "cannot read the message from standard input");
  std::string& text = input.bytes;
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (!input.complete || text.size() > kMaxMessageBytes) {
    throw std::runtime_error("message is larger than 1 MiB (" + std::to_string(kMaxMessageBytes) +
                             " bytes); nothing was stored");
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw std::runtime_error("message is empty; nothing was stored");
  }
  if (utf8::first_ill_formed(text))
    throw std::runtime_error("message is not valid UTF-8; nothing was stored");
  return std::move(text);
}

void deliver_or_throw(std::string_view recipient, std::string_view sender) {
  if (!is_plain_agent_name(recipient)) {
    throw std::runtime_error(
        "invalid recipient " + json_quoted(recipient) +
        ": an agent name is one path component, without '/', control characters or a "
        "leading '.'");
  }
  if (sender.empty()) throw std::runtime_error("sender must not be empty");
  if (utf8::first_ill_formed(sender)) throw std::runtime_error("sender is not valid UTF-8");

  const Perch perch(vekery_directory(), recipient);
  if (!is_registered(perch)) throw std::runtime_error("no such agent: " + std::string(recipient));

  const Message message{std::string(sender), read_message(), unix_seconds_now(), {}};
  try {
    Spool::open_or_create(perch.spool()).append(message);
  } catch (const sqlite::Error& error) {
    throw std::runtime_error("cannot store the message in " + perch.spool().string() + ": " +
                             error.what());
  }
  // Only after the commit: a hook that sees the sentinel must find the message.
  try {
    touch(perch.has_messages());
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("message stored, but the agent was not signalled: ") +
                             error.what());
  }
}

}  // namespace

int deliver(std::string_view recipient, std::string_view sender) {
  try {
    deliver_or_throw(recipient, sender);
    return 0;
  } catch (const std::exception& error) {
    report(error.what());
    return 1;
  }
}

}  // namespace vek
