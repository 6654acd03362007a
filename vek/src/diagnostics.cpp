/*
 * Puts a problem on standard error as a single line, and quotes text so that it can stand inside
 * one.
 */
#include "vek/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace vek {

void report(std::string_view problem) {
  std::string line = "vek: ";
  for (const char c : problem)
    line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error itself is gone: nowhere left to tell
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string json_quoted(std::string_view text) {
  // Ill-formed UTF-8 comes out as U+FFFD; with the default handler dump would throw instead of
  // giving a text to report.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vek
