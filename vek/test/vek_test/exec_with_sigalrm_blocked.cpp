// Runs PROGRAM ARGS... with SIGALRM blocked, as a host may start its hooks: a signal mask
// survives exec.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: exec_with_sigalrm_blocked PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  sigset_t blocked;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGALRM);
  if (::sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) {
    std::perror("sigprocmask");
    return 1;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 1;
}
