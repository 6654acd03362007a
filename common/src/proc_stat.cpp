#include "common/proc_stat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <string>

#include "common/system_error.hpp"
#include "common/unique_fd.hpp"

namespace common {

namespace {

// A stat line is a few hundred bytes: 52 numbers and a command name of at most 64.
constexpr std::size_t stat_bound = 4096;

// The start time is the 20th field after the command name (the 22nd of the line).
constexpr int fields_read = 20;

template <typename Number>
bool parse_number(std::string_view text, Number& value) {
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && rest == text.data() + text.size();
}

bool gone(int error) {
  return error == ENOENT || error == ESRCH;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(name_end + 1);
  ProcStat stat;
  for (int field = 0; field < fields_read; ++field) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    bool parsed = true;
    switch (field) {
      case 0:
        parsed = value.size() == 1;
        stat.state = value.front();
        break;
      case 1:
        parsed = parse_number(value, stat.parent);
        break;
      case 2:
        parsed = parse_number(value, stat.group);
        break;
      case 3:
        parsed = parse_number(value, stat.session);
        break;
      case fields_read - 1:
        parsed = parse_number(value, stat.start_ticks);
        break;
      default:
        break;
    }
    if (!parsed) return std::nullopt;
  }
  return stat;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (gone(errno)) return std::nullopt;
    throw_errno(path);
  }
  // One byte past the bound, so that a longer file is told from one that fills it.
  char buffer[stat_bound + 1];
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const ssize_t n = ::read(fd.get(), buffer + size, sizeof buffer - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A process that ended after the open reads as ESRCH.
      if (gone(errno)) return std::nullopt;
      throw_errno(path);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > stat_bound) {
    throw std::runtime_error(path + ": longer than " + std::to_string(stat_bound) + " bytes");
  }
  auto stat = parse_proc_stat(std::string_view(buffer, size));
  if (!stat) throw std::runtime_error(path + ": not in the form \"PID (COMMAND) STATE ...\"");
  return stat;
}

}  // namespace common
