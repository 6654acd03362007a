// Runs a program as a child with a chosen standard output and collects its streams and status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace harness::testing {

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The old descriptor is closed by reset. Self-move keeps the descriptor, because exchange has
  // already put -1 in fd_ when reset runs.
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const noexcept { return fd_; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Pipe {
  OwnedFd read_end;
  OwnedFd write_end;
};

inline Pipe make_pipe() {
  int ends[2];
  // Close-on-exec keeps these descriptors out of the child. Only the copies that dup2 makes on 1
  // and 2 survive, since dup2 clears the flag on its copy.
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::system_category(), "pipe2");
  return {OwnedFd(ends[0]), OwnedFd(ends[1])};
}

// How the child's standard output is set up.
enum class ChildStdout {
  pipe,                // collected
  closed,              // fd 1 closed before the program starts
  pipe_without_reader  // a pipe whose read end is already closed
};

// Here wait_status is the raw value from waitpid, to be read with WIFEXITED, WIFSIGNALED and their
// kin.
struct ChildResult {
  std::string out;
  std::string err;
  int wait_status = 0;
};

inline void check_spawn_call(int result, const char* what) {
  // The posix_spawn family returns its error number instead of setting errno, so the result itself
  // is the code to throw.
  if (result != 0) throw std::system_error(result, std::system_category(), what);
}

// Spawns `program` with `arguments`, standard input from /dev/null and SIGPIPE at its default,
// reads stdout and stderr together to their ends and reaps the child.
inline ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                             ChildStdout stdout_mode) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  if (stdout_mode == ChildStdout::pipe_without_reader) out.read_end.reset();

  posix_spawn_file_actions_t actions;
  check_spawn_call(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  posix_spawnattr_t attributes;
  check_spawn_call(posix_spawnattr_init(&attributes), "posix_spawnattr_init");
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // The set takes effect only together with the POSIX_SPAWN_SETSIGDEF flag set next. Without it a
  // child would inherit an ignored SIGPIPE from this process.
  check_spawn_call(posix_spawnattr_setsigdefault(&attributes, &defaults), "setsigdefault");
  check_spawn_call(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF), "setflags");
  check_spawn_call(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0),
                   "addopen");
  if (stdout_mode == ChildStdout::closed) {
    check_spawn_call(posix_spawn_file_actions_addclose(&actions, 1), "addclose");
  } else {
    check_spawn_call(posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), 1), "dup2");
  }
  check_spawn_call(posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), 2), "dup2");

  std::vector<char*> argv;
  // The argv array wants mutable char pointers, so it points into these copies, which must stay
  // alive and unchanged until posix_spawn has returned.
  std::string program_copy = program;
  std::vector<std::string> argument_copies = arguments;
  argv.push_back(program_copy.data());
  for (std::string& argument : argument_copies)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  check_spawn_call(spawned, "posix_spawn");
  // The parent has to drop its write ends: while one is open, the read end never reports end of
  // file and the loop below would not finish.
  out.write_end.reset();
  err.write_end.reset();

  ChildResult result;
  std::vector<std::pair<OwnedFd*, std::string*>> open_streams;
  // Without a reader the read end is already -1 and is left out. With stdout closed in the child,
  // no writer remains, so the first read gives 0 and the text stays empty.
  if (out.read_end.get() >= 0) open_streams.push_back({&out.read_end, &result.out});
  open_streams.push_back({&err.read_end, &result.err});
  // Both streams are drained in one loop, because a child blocked on a full stderr pipe would
  // never close stdout, and the other way round.
  while (!open_streams.empty()) {
    std::vector<pollfd> polled;
    for (auto& [fd, text] : open_streams)
      polled.push_back({fd->get(), POLLIN, 0});
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "poll");
    }
    // Going backwards, an erase shifts only entries already visited, so the lower indexes of
    // polled and open_streams still match.
    for (std::size_t index = polled.size(); index-- > 0;) {
      if (polled[index].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(polled[index].fd, chunk, sizeof chunk);
      if (got > 0) {
        open_streams[index].second->append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // End of file and read errors both end the stream. An interrupted read keeps it open for
        // the next poll.
        open_streams[index].first->reset();
        open_streams.erase(open_streams.begin() + static_cast<std::ptrdiff_t>(index));
      }
    }
  }
  while (::waitpid(pid, &result.wait_status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::system_category(), "waitpid");
  }
  return result;
}

}  // namespace harness::testing
