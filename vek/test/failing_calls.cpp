// Runs a program whose system calls of one kind fail with the given errno, as a disk that cannot
// keep what it was given, or is full, would make them fail; nothing else of the program changes.
//
//   vek_failing_calls KIND ERRNO PROGRAM [ARGUMENTS...]
//
// KIND: "syncs" (fsync, fdatasync), "unlinks" (unlink, unlinkat, rmdir) or "file-writes" (the
// write calls on any descriptor but standard input, output and error).
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
#define FAILING_CALLS_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define FAILING_CALLS_ARCH AUDIT_ARCH_AARCH64
#else
#error "vek_failing_calls knows the system-call ABI of x86-64 and AArch64 only"
#endif

namespace {

struct Kind {
  std::vector<unsigned> calls;
  bool files_only = false;  // standard input, output and error keep working
};

bool kind_named(std::string_view name, Kind& kind) {
  if (name == "syncs") {
    kind = {{SYS_fsync, SYS_fdatasync}, false};
  } else if (name == "unlinks") {
#ifdef SYS_unlink
    kind = {{SYS_unlink, SYS_unlinkat, SYS_rmdir}, false};
#else
    kind = {{SYS_unlinkat}, false};
#endif
  } else if (name == "file-writes") {
    kind = {{SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev, SYS_pwritev2}, true};
  } else {
    return false;
  }
  return true;
}

std::vector<sock_filter> filter_for(const Kind& kind, unsigned error) {
  const auto count = static_cast<unsigned char>(kind.calls.size());
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FAILING_CALLS_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // Each match jumps past the rest of the list and the ALLOW after it.
  for (unsigned char i = 0; i < count; ++i)
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kind.calls[i],
                               static_cast<unsigned char>(count - i), 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  if (kind.files_only) {
    // The low half of the first argument, the descriptor, on a little-endian machine.
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 2, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)));
  return program;
}

}  // namespace

int main(int argc, char** argv) {
  Kind kind;
  if (argc < 4 || !kind_named(argv[1], kind)) {
    std::fprintf(
        stderr,
        "usage: vek_failing_calls syncs|unlinks|file-writes ERRNO PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  std::vector<sock_filter> program =
      filter_for(kind, static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    std::fprintf(stderr, "vek_failing_calls: cannot install the filter: %s\n",
                 std::strerror(errno));
    return 2;
  }
  ::execv(argv[3], argv + 3);
  std::fprintf(stderr, "vek_failing_calls: cannot run %s: %s\n", argv[3], std::strerror(errno));
  return 2;
}
