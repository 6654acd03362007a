#include "vek/process_identity.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/proc_stat.hpp"
#include "vek/clock.hpp"
#include "vek/posix_io.hpp"

namespace vek {

namespace {

// Start times in /proc/PID/stat are shown on the reader's boot clock, time namespace offset
// included: taken back to the machine's clock, one process's start reads alike from every
// namespace, so a holder is not taken for another process (and for gone) from another one.
std::int64_t machine_start_ticks(std::int64_t shown_ticks) {
  const std::int64_t offset = boot_clock_offset_nanoseconds();
  if (offset == 0 || shown_ticks < 0) return shown_ticks;
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return shown_ticks;
  return shown_ticks - offset / (1'000'000'000 / ticks_per_second);
}

struct StatFields {
  char state = '?';
  std::int64_t start_ticks = -1;
};

// Nothing when /proc cannot tell: no entry (gone), or one that cannot be read or parsed, which a
// lock holder's check takes the same way.
std::optional<StatFields> read_stat(std::int64_t pid) {
  if (pid > std::numeric_limits<pid_t>::max()) return std::nullopt;  // no such entry either
  std::optional<common::ProcStat> stat;
  try {
    stat = common::read_proc_stat(static_cast<pid_t>(pid));
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  constexpr auto most_ticks = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!stat || stat->start_ticks > most_ticks) return std::nullopt;
  return StatFields{stat->state, machine_start_ticks(static_cast<std::int64_t>(stat->start_ticks))};
}

std::int64_t own_pid_namespace() {
  struct stat info {};
  if (::stat("/proc/self/ns/pid", &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_ino);
}

}  // namespace

std::int64_t boot_clock_offset_nanoseconds() {
  static const std::int64_t offset = [] {
    UniqueFd fd(::open("/proc/self/timens_offsets", O_RDONLY | O_CLOEXEC));
    if (!fd) return std::int64_t{0};
    std::string text;
    try {
      text = read_up_to(fd.get(), 4096, "/proc/self/timens_offsets").bytes;
    } catch (const std::system_error&) {
      return std::int64_t{0};
    }
    // Lines "<clock> <seconds> <nanoseconds>"; the clock by name or by its number (7).
    std::size_t line = 0;
    while (line < text.size()) {
      const std::size_t end = std::min(text.find('\n', line), text.size());
      std::string_view fields = std::string_view(text).substr(line, end - line);
      line = end + 1;
      if (!fields.starts_with("boottime ") && !fields.starts_with("7 ")) continue;
      fields.remove_prefix(fields.find(' '));
      fields.remove_prefix(std::min(fields.find_first_not_of(' '), fields.size()));
      std::int64_t seconds = 0;
      std::int64_t nanoseconds = 0;
      const auto [after_seconds, seconds_error] =
          std::from_chars(fields.data(), fields.data() + fields.size(), seconds);
      if (seconds_error != std::errc()) return std::int64_t{0};
      std::string_view rest(after_seconds, static_cast<std::size_t>(fields.end() - after_seconds));
      rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
      std::from_chars(rest.data(), rest.data() + rest.size(), nanoseconds);
      return seconds * 1'000'000'000 + nanoseconds;
    }
    return std::int64_t{0};
  }();
  return offset;
}

ProcessIdentity own_process_identity() {
  ProcessIdentity self{::getpid(), -1, own_pid_namespace()};
  if (const auto fields = read_stat(self.pid)) self.start_ticks = fields->start_ticks;
  return self;
}

bool is_running(const ProcessIdentity& process) {
  if (process.pid <= 0) return false;
  if (process.pid_namespace != 0) {
    const std::int64_t own = own_pid_namespace();
    if (own != 0 && own != process.pid_namespace) return true;
  }
  if (const auto fields = read_stat(process.pid)) {
    return fields->state != 'Z' && fields->state != 'X' &&
           (process.start_ticks < 0 || fields->start_ticks == process.start_ticks);
  }
  // No /proc entry: gone, unless /proc is not there at all and the id still answers.
  if (::access("/proc/self/stat", F_OK) == 0) return false;
  return ::kill(static_cast<pid_t>(process.pid), 0) == 0 || errno == EPERM;
}

}  // namespace vek
