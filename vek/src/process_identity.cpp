#include "process_identity.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "posix_io.hpp"

namespace vek {

namespace {

struct StatFields {
  char state = '?';
  std::int64_t start_ticks = -1;
};

// /proc/PID/stat is "PID (COMMAND) STATE ...", where COMMAND may hold spaces and parentheses;
// the fields after the last ')' are plain. The start time is the 22nd field overall.
std::optional<StatFields> read_stat(std::int64_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  try {
    text = read_up_to(fd.get(), 4096, path).bytes;
  } catch (const std::system_error&) {
    return std::nullopt;  // the process went away while we read
  }
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(close + 1);
  StatFields fields;
  for (int field = 3; field <= 22; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    if (field == 3) fields.state = value.front();
    if (field == 22) {
      std::int64_t ticks = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), ticks).ec != std::errc())
        return std::nullopt;
      fields.start_ticks = ticks;
    }
    rest.remove_prefix(end);
  }
  return fields;
}

std::int64_t own_pid_namespace() {
  struct stat info {};
  if (::stat("/proc/self/ns/pid", &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_ino);
}

}  // namespace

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
