// A tiny program for the system call trap's tests: it carries out its arguments in order, each
// one "verb:path[:text]", and writes what each gave on standard output in one write at its end,
// so the trapped calls it makes are exactly those its verbs name.
//
//   create:P:T  open P to write (created, truncated), write T
//   append:P:T  open P to append, write T
//   sync:P:T    create P, write T, fdatasync
//   dsync:P:T   create P with O_DSYNC, write T
//   mapped:P:T  create P, size it, map it shared, store T, msync(MS_SYNC)
//   rename:A:B  rename A to B;  unlink:P;  mkdir:P;  syncall (sync())
//   lock:P      create P, take a write lock on it (fcntl F_SETLK), then release it
//   read:P      open P to read, read it, and a thousand untrapped calls
//   read2:P     open P to read through openat2
//   fds         list the open descriptors
//   fork        the rest runs in a child, which this process waits for
//
// Built twice, dynamically and statically linked.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string output;

void report(const std::string& verb, bool ok) {
  output += verb + (ok ? " ok\n" : std::string(" error: ") + std::strerror(errno) + "\n");
}

bool write_text(int fd, const std::string& text) {
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void flush() {
  if (!output.empty()) write_text(1, output);
  output.clear();
}

int create(const std::string& path, int extra_flags) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags, 0600);
}

void carry_out(const std::string& verb, const std::string& path, const std::string& text) {
  if (verb == "create" || verb == "append" || verb == "dsync") {
    const int fd = verb == "append" ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                                    : create(path, verb == "dsync" ? O_DSYNC : 0);
    report(verb, fd >= 0 && write_text(fd, text));
    ::close(fd);
  } else if (verb == "sync") {
    const int fd = create(path, 0);
    const bool written = fd >= 0 && write_text(fd, text);
    report("fdatasync", written && ::fdatasync(fd) == 0);
    ::close(fd);
  } else if (verb == "mapped") {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    void* map =
        ok ? ::mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ok = map != MAP_FAILED;
    if (ok) {
      std::memcpy(map, text.data(), text.size());
      ok = ::msync(map, text.size(), MS_SYNC) == 0;
      ::munmap(map, text.size());
    }
    report(verb, ok);
    ::close(fd);
  } else if (verb == "lock") {
    const int fd = create(path, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    report("lock", fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0);
    lock.l_type = F_UNLCK;
    report("unlock", fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0);
    ::close(fd);
  } else if (verb == "rename") {
    report(verb, ::rename(path.c_str(), text.c_str()) == 0);
  } else if (verb == "unlink") {
    report(verb, ::unlink(path.c_str()) == 0);
  } else if (verb == "mkdir") {
    report(verb, ::mkdir(path.c_str(), 0700) == 0);
  } else if (verb == "syncall") {
    ::sync();
    report(verb, true);
  } else if (verb == "read") {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[256];
    const ssize_t got = fd >= 0 ? ::read(fd, buffer, sizeof buffer) : -1;
    ::close(fd);
    struct stat status {};
    for (int round = 0; round < 1000; ++round) {
      ::getppid();
      ::stat(path.c_str(), &status);
    }
    output += "read " + std::to_string(got) + " bytes\n";
  } else if (verb == "read2") {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    report(verb, fd >= 0);
    ::close(static_cast<int>(fd));
  } else if (verb == "fds") {
    DIR* listing = ::opendir("/proc/self/fd");
    std::string fds;
    while (const dirent* entry = listing != nullptr ? ::readdir(listing) : nullptr) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(listing)) continue;
      fds += std::string(entry->d_name) + " ";
    }
    if (listing != nullptr) ::closedir(listing);
    output += "fds " + fds + "\n";
  } else {
    output += "unknown verb " + verb + "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    if (argument == "fork") {
      flush();
      const pid_t child = ::fork();
      if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      }
      continue;
    }
    const std::size_t first = argument.find(':');
    const std::size_t second = first == std::string::npos ? first : argument.find(':', first + 1);
    const std::string verb = argument.substr(0, first);
    const std::string path =
        first == std::string::npos ? "" : argument.substr(first + 1, second - first - 1);
    const std::string text = second == std::string::npos ? "" : argument.substr(second + 1);
    carry_out(verb, path, text);
  }
  flush();
  return 0;
}
