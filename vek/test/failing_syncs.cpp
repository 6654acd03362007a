// Runs a program whose every fsync and fdatasync fails with the given errno, as a disk that
// cannot keep what it was given would make them fail; nothing else of the program changes.
//
//   vek_failing_syncs ERRNO PROGRAM [ARGUMENTS...]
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

#if defined(__x86_64__)
#define FAILING_SYNCS_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define FAILING_SYNCS_ARCH AUDIT_ARCH_AARCH64
#else
#error "vek_failing_syncs knows the system-call ABI of x86-64 and AArch64 only"
#endif

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vek_failing_syncs ERRNO PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  const auto error = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) & SECCOMP_RET_DATA;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FAILING_SYNCS_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fdatasync, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error),
  };
  const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    std::fprintf(stderr, "vek_failing_syncs: cannot install the filter: %s\n",
                 std::strerror(errno));
    return 2;
  }
  ::execv(argv[2], argv + 2);
  std::fprintf(stderr, "vek_failing_syncs: cannot run %s: %s\n", argv[2], std::strerror(errno));
  return 2;
}
