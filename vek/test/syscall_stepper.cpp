// Runs a program under ptrace and kills it at one chosen point: before or after one of its
// system calls that change a file or a lock, counted from 0 in the order the program makes them.
//
//   vek_syscall_stepper KILL_AT PROGRAM [ARGUMENTS...]
//
// Exit status 0: the program was killed at that point; 3: it ended before reaching it (so a sweep
// knows it has seen every point); 2: the program could not be traced. The program inherits
// standard input, output and error, and nothing else.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kKilled = 0;
constexpr int kEndedBefore = 3;
constexpr int kCannotTrace = 2;

int fail(const char* what) {
  std::fprintf(stderr, "vek_syscall_stepper: %s: %s\n", what, std::strerror(errno));
  return kCannotTrace;
}

bool creates_or_truncates(unsigned long long flags) {
  return (flags & (O_CREAT | O_TRUNC)) != 0;
}

// Whether a system call with these arguments may change a file, a directory or a lock.
bool changes_files(const __ptrace_syscall_info& info) {
  const auto& args = info.entry.args;
  switch (info.entry.nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_ftruncate:
    case SYS_truncate:
    case SYS_fallocate:
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_mkdir:
    case SYS_mkdirat:
    case SYS_rmdir:
    case SYS_link:
    case SYS_linkat:
    case SYS_symlink:
    case SYS_symlinkat:
    case SYS_flock:
    case SYS_creat:
      return true;
    case SYS_open:
      return creates_or_truncates(args[1]);
    case SYS_openat:
      return creates_or_truncates(args[2]);
    case SYS_fcntl:
      return args[1] == F_SETLK || args[1] == F_SETLKW || args[1] == F_OFD_SETLK ||
             args[1] == F_OFD_SETLKW;
    default:
      return false;
  }
}

int kill_at(pid_t child, long point) {
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC) != 0)
    return fail("cannot set the trace options");
  long passed = 0;
  bool entry_counted = false;
  int deliver_signal = 0;
  while (true) {
    if (::ptrace(PTRACE_SYSCALL, child, nullptr, deliver_signal) != 0)
      return fail("cannot resume the program");
    deliver_signal = 0;
    int status = 0;
    if (::waitpid(child, &status, __WALL) != child) return fail("cannot wait for the program");
    if (WIFEXITED(status) || WIFSIGNALED(status)) return kEndedBefore;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // An event stop (the exec) passes on nothing; a signal goes to the program as it came.
      if ((status >> 16) == 0) deliver_signal = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0)
      return fail("cannot read the system call");
    bool counts = false;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      entry_counted = changes_files(info);
      counts = entry_counted;
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
      counts = entry_counted;
      entry_counted = false;
    }
    if (!counts) continue;
    if (passed++ == point) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, __WALL);
      return kKilled;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vek_syscall_stepper KILL_AT PROGRAM [ARGUMENTS...]\n");
    return kCannotTrace;
  }
  const long point = std::strtol(argv[1], nullptr, 10);
  const pid_t child = ::fork();
  if (child < 0) return fail("cannot fork");
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(127);
    ::raise(SIGSTOP);
    ::execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return fail("the program did not stop for tracing");
  }
  const int outcome = kill_at(child, point);
  if (outcome == kCannotTrace) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, __WALL);
  }
  return outcome;
}
