#include "process_table.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "common/directory_listing.hpp"
#include "common/file_io.hpp"
#include "common/proc_stat.hpp"
#include "common/unique_fd.hpp"

namespace common::child_process {

namespace {

constexpr std::size_t command_line_bound = 4096;
// A process with more descriptors than this is not searched to the end: the search must stay
// bounded however many a product opens.
constexpr std::size_t descriptors_searched = 4096;

std::optional<pid_t> as_pid(const char* name) {
  pid_t pid = 0;
  const char* end = name + std::strlen(name);
  const auto [rest, error] = std::from_chars(name, end, pid);
  if (error != std::errc() || rest != end || pid <= 0) return std::nullopt;
  return pid;
}

// /proc files are read whole but small; anything odd is treated as a process out of sight.
std::optional<std::string> read_proc_file(const std::string& path) {
  try {
    return common::read_whole_file(path, {.max_bytes = command_line_bound, .follow_link = true});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <typename Number>
bool parse(std::string_view text, Number& value) {
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && rest == text.data() + text.size();
}

}  // namespace

std::optional<ProcessEntry> read_process(pid_t pid) {
  std::optional<common::ProcStat> stat;
  try {
    stat = common::read_proc_stat(pid);
  } catch (const std::exception&) {
    // A stat file this process may not read, or one cut short, is a process out of sight; what
    // reads the table cannot act on it either way.
    return std::nullopt;
  }
  if (!stat) return std::nullopt;
  return ProcessEntry{.pid = pid,
                      .parent = stat->parent,
                      .group = stat->group,
                      .session = stat->session,
                      .state = stat->state,
                      .start_ticks = stat->start_ticks};
}

std::optional<std::vector<pid_t>> own_children() {
  std::vector<pid_t> children;
  common::DirectoryListing tasks("/proc/self/task");
  if (!tasks) return std::nullopt;
  while (const dirent* item = tasks.next()) {
    const auto tid = as_pid(item->d_name);
    if (!tid) continue;
    const auto list = read_proc_file("/proc/self/task/" + std::to_string(*tid) + "/children");
    // A thread that ended meanwhile has no list, and no children either; any other failure
    // leaves the answer to the whole table.
    if (!list) {
      if (::access(("/proc/self/task/" + std::to_string(*tid)).c_str(), F_OK) != 0) continue;
      return std::nullopt;
    }
    std::string_view rest(*list);
    while (!rest.empty()) {
      const std::size_t start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const std::size_t end = std::min(rest.find(' '), rest.size());
      pid_t pid = 0;
      if (!parse(rest.substr(0, end), pid)) return std::nullopt;
      children.push_back(pid);
      rest.remove_prefix(end);
    }
  }
  // A listing cut short may have missed a thread, and its children with it.
  if (tasks.error() != 0) return std::nullopt;
  return children;
}

std::vector<ProcessEntry> list_processes(std::size_t limit) {
  std::vector<ProcessEntry> entries;
  common::DirectoryListing proc("/proc");
  if (!proc) return entries;
  while (const dirent* item = proc.next()) {
    if (entries.size() >= limit) break;
    const auto pid = as_pid(item->d_name);
    if (!pid) continue;
    if (auto entry = read_process(*pid)) entries.push_back(*entry);
  }
  return entries;
}

std::string command_line_of(pid_t pid) {
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return {};
  while (!text->empty() && text->back() == '\0')
    text->pop_back();
  for (char& c : *text) {
    if (c == '\0') c = ' ';
  }
  return *text;
}

std::vector<pid_t> pipe_holders(int fd, pid_t except) {
  std::vector<pid_t> holders;
  struct stat own {};
  if (::fstat(fd, &own) != 0) return holders;
  const std::string wanted = "pipe:[" + std::to_string(own.st_ino) + "]";
  const pid_t self = ::getpid();
  for (const ProcessEntry& process : list_processes()) {
    if (process.pid == self || process.pid == except) continue;
    const std::string directory = "/proc/" + std::to_string(process.pid) + "/fd";
    common::DirectoryListing descriptors(directory.c_str());
    if (!descriptors) continue;
    std::size_t searched = 0;
    while (const dirent* item = descriptors.next()) {
      if (++searched > descriptors_searched) break;
      char target[64];
      const ssize_t length = ::readlinkat(descriptors.fd(), item->d_name, target, sizeof target);
      if (length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == wanted) {
        holders.push_back(process.pid);
        break;
      }
    }
  }
  return holders;
}

std::optional<pid_t> tracer_of(pid_t pid) {
  const auto status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  constexpr std::string_view label = "\nTracerPid:";
  const std::size_t at = status->find(label);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*status).substr(at + label.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  rest = rest.substr(0, rest.find('\n'));
  pid_t tracer = 0;
  if (!parse(rest, tracer) || tracer <= 0) return std::nullopt;
  return tracer;
}

bool signal_listed_process(pid_t pid, std::uint64_t start_ticks, int signal) {
  // Through syscall(2): this glibc's <sys/pidfd.h> lacks C linkage for C++.
  const common::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Checked after the handle was taken: if the start time still matches, the handle is the
  // process listed, and stays so however soon the pid is reused.
  const auto now = read_process(pid);
  if (!now || now->start_ticks != start_ticks) return false;
  if (handle.is_open()) {
    return ::syscall(SYS_pidfd_send_signal, handle.get(), signal, nullptr, 0) == 0;
  }
  return ::kill(pid, signal) == 0;
}

}  // namespace common::child_process
