// Runs a program as on a kernel or under a container profile that lacks some system calls: a
// seccomp filter makes each named call fail with the given errno, then the program is started.
//
// Usage: without_syscalls CALL[,CALL...] ENOSYS|EPERM PROGRAM [ARGUMENT...]
//   CALL: statx, openat2, pidfd_open, seccomp, fchmodat2
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned this_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_architecture = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture known for this machine"
#endif

int usage(const char* problem) {
  std::fprintf(stderr,
               "without_syscalls: %s\nusage: without_syscalls CALL[,CALL...] ENOSYS|EPERM "
               "PROGRAM [ARGUMENT...]\n",
               problem);
  return 2;
}

long number_of(std::string_view call) {
  if (call == "statx") return SYS_statx;
  if (call == "openat2") return SYS_openat2;
  if (call == "pidfd_open") return SYS_pidfd_open;
  if (call == "seccomp") return SYS_seccomp;
  if (call == "fchmodat2") return 452;  // the same on every architecture; newer than the headers
  return -1;
}

sock_filter statement(unsigned short code, unsigned value) {
  return BPF_STMT(code, value);
}

sock_filter jump(unsigned short code, unsigned value, unsigned char if_true,
                 unsigned char if_false) {
  return BPF_JUMP(code, value, if_true, if_false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage("too few arguments");
  std::vector<long> calls;
  for (std::string_view list = argv[1]; !list.empty();) {
    const std::size_t comma = list.find(',');
    const long number = number_of(list.substr(0, comma));
    if (number < 0) return usage("unknown call");
    calls.push_back(number);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  const std::string_view errno_name = argv[2];
  if (errno_name != "ENOSYS" && errno_name != "EPERM") return usage("unknown errno");
  const unsigned error = errno_name == "ENOSYS" ? ENOSYS : EPERM;

  // Another architecture's calls (x32, i386) are let through: the program is built for this one.
  std::vector<sock_filter> program = {
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, this_architecture, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const long number : calls) {
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1));
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
  }
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    std::fprintf(stderr, "without_syscalls: seccomp: %s\n", std::strerror(errno));
    return 2;
  }
  // The denial holds before the program starts, or nothing it does proves anything.
  for (const long number : calls) {
    if (::syscall(number, -1, nullptr, 0, 0, 0) != -1 || errno != static_cast<int>(error)) {
      std::fprintf(stderr, "without_syscalls: call %ld was not denied\n", number);
      return 2;
    }
  }
  ::execv(argv[3], argv + 3);
  std::fprintf(stderr, "without_syscalls: %s: %s\n", argv[3], std::strerror(errno));
  return 127;
}
