/*
 * Starts a program with posix_spawn, talks to it over three pipes and collects its exit status,
 * CPU time and output. The Child constructor builds pipes, arguments and environment and spawns; a
 * test may then write, read early or close a stream before finish() or kill_and_reap() ends the
 * child. Both hand the process id to reap() and set pid_ to -1, which tells the destructor that
 * nothing is left to kill. Failed system calls surface as std::system_error.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

extern char** environ;

namespace vek_test {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// For the posix_spawn family, which returns its error number instead of setting errno.
[[noreturn]] void throw_code(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// Writing to a child that already exited must fail with EPIPE rather than end the test run.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

struct Pipe {
  posix::UniqueFd read;
  posix::UniqueFd write;
};

Pipe make_pipe() {
  int ends[2];
  // Close-on-exec from birth: no other child spawned meanwhile inherits these ends.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno("pipe2");
  return Pipe{posix::UniqueFd(ends[0]), posix::UniqueFd(ends[1])};
}

// Inherited variables named in command.env are skipped first, so an override never appears beside
// the old value. A name mapped to nothing is thereby removed: the second loop adds only entries
// that hold a value.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> entries;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view entry(*variable);
    const std::string name(entry.substr(0, entry.find('=')));
    if (!command.env.contains(name)) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// Owns the list of descriptor changes made in the child before exec. Copying is deleted because
// two owners would destroy the same list twice.
class SpawnActions {
 public:
  SpawnActions() {
    if (const int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) {
      throw_code(rc, "posix_spawn_file_actions_init");
    }
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  void dup2(int from, int to) {
    if (const int rc = ::posix_spawn_file_actions_adddup2(&actions_, from, to); rc != 0) {
      throw_code(rc, "posix_spawn_file_actions_adddup2");
    }
  }
  const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (const int rc = ::posix_spawnattr_init(&attributes_); rc != 0) {
      throw_code(rc, "posix_spawnattr_init");
    }
    // The child starts with SIGPIPE at its default, whatever this process did with it.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  const posix_spawnattr_t* get() const noexcept { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Blocks until the child has ended, so callers first kill it or drain its pipes. wait4 also yields
// the CPU time: 1 s plus 250000 µs user and 0 s plus 50000 µs system make 1300000 microseconds.
// After a death by signal exit_code keeps its -1, after a normal exit signal keeps its 0.
Finished reap(pid_t pid, std::string out, std::string err) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw_errno("wait4");
  }
  Finished finished;
  finished.cpu_microseconds =
      1e6 * static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  finished.out = std::move(out);
  finished.err = std::move(err);
  if (WIFEXITED(status)) finished.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) finished.signal = WTERMSIG(status);
  return finished;
}

// Appends what is readable; false at end of file.
bool read_some(int fd, std::string& into) {
  char buffer[64 * 1024];
  while (true) {
    // One successful read per call, up to 64 KiB, so finish() gets back to polling the other
    // streams. Only an interrupted read is repeated.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno != EINTR) throw_errno("read from child");
  }
}

}  // namespace

Child::Child(const Command& command) {
  ignore_sigpipe_once();
  Pipe input = make_pipe();
  Pipe output = make_pipe();
  Pipe error = make_pipe();

  // The pipe ends are close-on-exec, but dup2 clears that flag on the copy: the child keeps
  // descriptors 0, 1 and 2 and loses the originals at exec.
  SpawnActions actions;
  actions.dup2(input.read.get(), STDIN_FILENO);
  actions.dup2(output.write.get(), STDOUT_FILENO);
  actions.dup2(error.write.get(), STDERR_FILENO);
  const SpawnAttributes attributes;

  std::vector<std::string> argv_text{command.executable.string()};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // argv and envp only point into these strings, so both text vectors must stay unchanged until
  // posix_spawn has returned.
  for (std::string& arg : argv_text)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(command);
  std::vector<char*> envp;
  for (std::string& entry : env_text)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, command.executable.c_str(), actions.get(), attributes.get(),
                               argv.data(), envp.data());
  if (rc != 0) throw_code(rc, "cannot start " + command.executable.string());
  // Only our three ends move into the members. The child's ends stay behind in the local pipes; a
  // write end kept open here would keep the outputs from ever reaching end of file.
  stdin_ = std::move(input.write);
  // Never block on a child that is busy writing instead of reading: finish() polls both ways.
  if (::fcntl(stdin_.get(), F_SETFL, O_NONBLOCK) != 0) throw_errno("fcntl");
  stdout_ = std::move(output.read);
  stderr_ = std::move(error.read);
}

Child::~Child() {
  // Already reaped, or never started. The check matters beyond saving work: kill() with -1
  // addresses every process this one may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void Child::write_input(std::string_view input) {
  // The pipe is non-blocking, so a full one gives EAGAIN and the loop waits in poll again. Neither
  // output is read meanwhile: a child that blocks on writing before it has taken all input would
  // wait for us while we wait for it. A child that stopped reading raises EPIPE here, whereas
  // finish() accepts that.
  while (!input.empty()) {
    pollfd writable{stdin_.get(), POLLOUT, 0};
    if (::poll(&writable, 1, -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno("poll");
    }
    const ssize_t n = ::write(stdin_.get(), input.data(), input.size());
    if (n < 0 && errno != EINTR && errno != EAGAIN) throw_errno("write to child");
    if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
  }
  stdin_.reset();
}

void Child::close_stdout() {
  stdout_.reset();
}

std::string Child::read_stdout(std::size_t bytes) {
  // One read may bring more than was asked for. The surplus stays in early_stdout_, so a later
  // call returns it again from the start, and finish() puts it in front of the rest.
  while (early_stdout_.size() < bytes && read_some(stdout_.get(), early_stdout_)) {
  }
  return early_stdout_;
}

Finished Child::finish(std::string_view input) {
  std::string out = std::move(early_stdout_);
  std::string err;
  if (input.empty()) stdin_.reset();
  // Runs until all three streams are closed, so it also waits for any descendant that still holds
  // an output open. Reading both outputs while writing keeps the child from stalling on a full
  // pipe.
  while (stdin_.get() >= 0 || stdout_.get() >= 0 || stderr_.get() >= 0) {
    // poll ignores negative descriptors and reports no events for them, so closed streams can keep
    // their slots.
    pollfd fds[3] = {
        {stdin_.get(), POLLOUT, 0}, {stdout_.get(), POLLIN, 0}, {stderr_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno("poll");
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::write(stdin_.get(), input.data(), input.size());
      if (n >= 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno == EPIPE) {
        input = {};  // the child stopped reading; what it did with the rest is its answer
      } else if (errno != EINTR && errno != EAGAIN) {
        throw_errno("write to child");
      }
      if (input.empty()) stdin_.reset();
    }
    // Any event counts, not just POLLIN: a hang-up without data must still lead to the read that
    // finds end of file and closes the stream.
    if (fds[1].revents != 0 && !read_some(stdout_.get(), out)) stdout_.reset();
    if (fds[2].revents != 0 && !read_some(stderr_.get(), err)) stderr_.reset();
  }
  const pid_t pid = pid_;
  // Cleared before reaping, so that the destructor can't signal or wait for an id that is already
  // given back.
  pid_ = -1;
  return reap(pid, std::move(out), std::move(err));
}

// Discards whatever output is unread. The result is 0 rather than SIGKILL if the child had already
// exited by itself.
int Child::kill_and_reap() {
  if (::kill(pid_, SIGKILL) != 0) throw_errno("kill");
  const pid_t pid = pid_;
  pid_ = -1;
  return reap(pid, {}, {}).signal;
}

Finished run(const Command& command, std::string_view input) {
  Child child(command);
  return child.finish(input);
}

}  // namespace vek_test
