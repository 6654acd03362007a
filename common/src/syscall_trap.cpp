/*
 * Puts a child process under a seccomp filter and hands the filter's listener descriptor to the
 * parent over a socket pair. The Trap is built before the fork, so both processes hold both ends:
 * run_in_child installs the filter and sends the listener, and take_listener receives it in the
 * parent, once, since it closes the ends there. unavailable() finds out whether this works on the
 * running system by trying it: a probe child makes one trapped call, and the parent reads its
 * argument and lets it continue.
 */
#include "common/syscall_trap.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/above_standard_streams.hpp"
#include "common/syscall_filter.hpp"
#include "common/system_error.hpp"
#include "target_memory.hpp"

namespace common::syscall_trap {

Trap::Trap() : program_(trap_program()) {
  filter_.len = static_cast<unsigned short>(program_.size());
  filter_.filter = program_.data();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    common::throw_errno("socketpair for the trap's listener");
  }
  parent_end_ = common::above_standard_streams(common::UniqueFd(ends[0]));
  child_end_ = common::above_standard_streams(common::UniqueFd(ends[1]));
  if (!parent_end_ || !child_end_) common::throw_errno("socketpair for the trap's listener");
}

// Returns 0 or an errno value. It allocates nothing, since after a fork a lock held by another
// thread would stay locked.
int Trap::run_in_child() const noexcept {
  // Without this flag the kernel lets only a process with CAP_SYS_ADMIN install a filter.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // With this flag, success gives a new descriptor instead of 0. The filter already covers the
  // calls below: trapping sendmsg would leave the child waiting on a listener that nobody has
  // received.
  const int listener = static_cast<int>(
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter_));
  if (listener < 0) return errno;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // The one real byte lets the receiver tell a message (got is 1) from the end of the connection
  // (got is 0).
  char byte = 'L';
  iovec payload{&byte, 1};
  msghdr message{};
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &listener, sizeof(int));
  // The error is read before close can change errno; the message in flight keeps the listener
  // open.
  const int error = ::sendmsg(child_end_.get(), &message, MSG_NOSIGNAL) == 1 ? 0 : errno;
  ::close(listener);
  return error;
}

common::UniqueFd Trap::take_listener() {
  child_end_.reset();  // the child's copy is its own: a child that sent nothing reads as end
  pollfd entry{parent_end_.get(), POLLIN, 0};
  // The child sent it before its exec, which the start waited for: it is there or never comes.
  while (::poll(&entry, 1, 5000) < 0) {
    if (errno != EINTR) common::throw_errno("waiting for the trap's listener");
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  char byte = 0;
  iovec payload{&byte, 1};
  msghdr message{};
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  while ((got = ::recvmsg(parent_end_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 &&
         errno == EINTR) {
  }
  if (got < 0 && errno != EAGAIN) common::throw_errno("receiving the trap's listener");
  // No message within the wait (EAGAIN) and a closed child end (0) both leave header null and
  // throw below.
  const cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int))) {
    throw std::runtime_error("the child sent no seccomp listener");
  }
  int listener = -1;
  std::memcpy(&listener, CMSG_DATA(header), sizeof(int));
  parent_end_.reset();
  return common::above_standard_streams(common::UniqueFd(listener));
}

namespace {

constexpr char probe_path[] = "hook-chain-trap-probe";

// The probe's child: trapped, it makes one trapped call that must run for real once continued
// (mkdirat on no directory: EBADF).
[[noreturn]] void probe_child(const Trap& trap) noexcept {
  // The errno travels as the exit status: EINVAL (22) leaves as 22, and probe turns it back into
  // text.
  if (const int error = trap.run_in_child(); error != 0) ::_exit(error & 0x7f);
  const long rc = ::syscall(SYS_mkdirat, -1, probe_path, 0700);
  ::_exit(rc < 0 && errno == EBADF ? 0 : 0x7f);
}

std::string probe() {
  Trap trap;
  sigset_t all_signals;
  sigfillset(&all_signals);
  sigset_t previous;
  // Blocked across the fork so that no signal handler of this process runs in the child.
  pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) probe_child(trap);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return "cannot start a process to try seccomp on: " + common::error_text(fork_error);

  // The child is killed and reaped whatever happens here; its status tells what it met.
  std::string failure;
  try {
    common::UniqueFd listener;
    try {
      listener = trap.take_listener();
    } catch (const std::runtime_error&) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      const int error = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
      return "seccomp user notification is refused here: " +
             (error != 0 ? common::error_text(error) : std::string("no listener"));
    }
    pollfd entry{listener.get(), POLLIN, 0};
    if (::poll(&entry, 1, 5000) != 1) {
      failure = "no notification came from the trapped child within 5 s";
    } else {
      seccomp_notif notification{};
      if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0) {
        failure = "cannot receive a seccomp notification: " + common::error_text(errno);
      } else {
        // Stays EFAULT when the read succeeds but gives other text.
        int error = EFAULT;
        // The size counts the NUL: 22 bytes for 21 characters, so a longer string comes back with
        // 22 and compares unequal.
        const auto path = read_target_string(static_cast<pid_t>(notification.pid),
                                             notification.data.args[1], sizeof probe_path, error);
        if (!path || *path != probe_path) {
          failure =
              "cannot read a trapped process's memory through /proc: " + common::error_text(error);
        } else if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &notification.id) != 0) {
          failure = "cannot check a seccomp notification: " + common::error_text(errno);
        } else {
          // Continuing requires error and val to be 0, as the braces leave them.
          seccomp_notif_resp response{};
          response.id = notification.id;
          response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
          if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &response) != 0) {
            failure = "cannot let a trapped call continue: " + common::error_text(errno);
          }
        }
      }
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // After a failure the child may still be held in its trapped call, and waitpid would block.
  if (!failure.empty()) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    failure = "a trapped call let continue did not run as it should";
  }
  return failure;
}

}  // namespace

std::optional<std::string> unavailable() {
  // Probed once, on the first call; concurrent callers wait for it. If probe throws, the next call
  // tries again.
  static const std::string reason = probe();
  if (reason.empty()) return std::nullopt;
  return "system call faults are not available: " + reason;
}

}  // namespace common::syscall_trap
