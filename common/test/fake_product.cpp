// A stand-in product for the runner's tests, driven by its arguments:
//   fake_product MODE [ARGS...]
// When started as the product (first argument hook-check, hook-idle or deliver), the mode and
// its arguments are read instead from $FAKE_PRODUCT_MODE or, when that is unset, from
// $HOME/.fake-product-mode, words separated by spaces.
//
// Modes:
//   echo               copy stdin to stdout
//   reads              read stdin to its end; print each read's byte count and the whole
//                      milliseconds since the first read ended, "COUNT@MS" one per line
//   env                print the environment, one entry per line
//   args               print the arguments it was started with, one per line
//   exit CODE [TEXT]   write TEXT to stderr and exit with CODE, reading nothing
//   kill-self          die by SIGKILL
//   hex BYTES          write the bytes given in hex to stdout
//   flood BYTES        write BYTES to stdout and to stderr, interleaved, from a multi-byte text
//   fds                print its open descriptors, space-separated
//   state              print "pgid=pid" or "pgid!=pid", then the SigBlk and SigIgn lines
//   sleep [PIDFILE]    write its pid to PIDFILE, then sleep until killed
//   grandchild MS [PIDFILE]  start a process that keeps stdout and stderr open for MS ms
//                      (forever when negative), writes its pid to PIDFILE and then "late\n";
//                      print "parent\n" and exit 0 at once
//   straggler PIDFILE MODE...  leave a process in its group with its standard streams on
//                      /dev/null, which writes its pid to PIDFILE and sleeps; then go on as MODE
//   daemon PIDFILE MODE...  the same, but the process leaves for a session of its own (setsid)
//                      and starts a child of its own that sleeps too
//   holder PIDFILE     leave a process in a session of its own that keeps stdout and stderr
//                      open and writes its pid to PIDFILE; exit 0 at once
//   session            print "sid=pid" or "sid!=pid"
//   pwd                print its working directory
//   litter NAME        create the file NAME in its working directory, exit 0
//   nap MS             sleep MS ms, exit 0
//   terminal           try to open the controlling terminal and make its group the terminal's
//                      foreground; print "terminal taken" and exit 1, or "no terminal" and exit 0
//   traced PIDFILE     leave a helper in a session of its own, its streams on /dev/null, that
//                      traces this process (ptrace) and sleeps, its pid in PIDFILE; exit 0 once
//                      traced, so the zombie waits for the tracer
//   traced-within PIDFILE  the same, but the tracer stays in this process's group, as a leak
//                      checker's does at exit, and this process then sleeps
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/directory_listing.hpp"

extern char** environ;

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) std::exit(90);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void write_pid(const std::string& pid_file) {
  std::ofstream(pid_file) << ::getpid();
}

[[noreturn]] void sleep_forever() {
  for (;;)
    ::pause();
}

std::vector<std::string> mode_from_home() {
  if (const char* mode = std::getenv("FAKE_PRODUCT_MODE")) {
    std::istringstream words_in(mode);
    std::vector<std::string> words{std::istream_iterator<std::string>(words_in), {}};
    if (!words.empty()) return words;
  }
  const char* home = std::getenv("HOME");
  std::ifstream file(std::string(home != nullptr ? home : "") + "/.fake-product-mode");
  std::vector<std::string> words{std::istream_iterator<std::string>(file), {}};
  if (words.empty()) {
    std::cerr << "fake_product: no mode\n";
    std::exit(99);
  }
  return words;
}

int run(const std::vector<std::string>& mode, int argc, char** argv) {
  const std::string& name = mode.at(0);
  if (name == "echo") {
    std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    write_all(1, input);
    return 0;
  }
  if (name == "reads") {
    std::string lines;
    char buffer[65536];
    std::optional<std::chrono::steady_clock::time_point> first;
    for (;;) {
      const ssize_t got = ::read(0, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      const auto now = std::chrono::steady_clock::now();
      if (!first) first = now;
      lines += std::to_string(got) + "@" +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(now - *first).count()) +
               "\n";
    }
    write_all(1, lines);
    return 0;
  }
  if (name == "env") {
    for (char** entry = environ; *entry != nullptr; ++entry)
      write_all(1, std::string(*entry) + "\n");
    return 0;
  }
  if (name == "args") {
    for (int i = 1; i < argc; ++i)
      write_all(1, std::string(argv[i]) + "\n");
    return 0;
  }
  if (name == "exit") {
    if (mode.size() > 2) write_all(2, mode[2]);
    return std::stoi(mode.at(1));
  }
  if (name == "kill-self") {
    ::kill(::getpid(), SIGKILL);
    sleep_forever();
  }
  if (name == "hex") {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < mode.at(1).size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(mode[1].substr(i, 2), nullptr, 16)));
    }
    write_all(1, bytes);
    return 0;
  }
  if (name == "flood") {
    // 2-, 3- and 4-byte characters, so reads split sequences everywhere.
    const std::string unit = "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
    std::string chunk;
    while (chunk.size() < 4096 * unit.size())
      chunk += unit;
    std::size_t left = std::stoul(mode.at(1));
    while (left > 0) {
      const std::string_view piece(chunk.data(), std::min(left, chunk.size()));
      write_all(1, piece);
      write_all(2, piece);
      left -= piece.size();
    }
    return 0;
  }
  if (name == "fds") {
    std::set<int> fds;
    common::DirectoryListing listing("/proc/self/fd");
    while (const dirent* entry = listing.next())
      fds.insert(std::atoi(entry->d_name));
    fds.erase(listing.fd());
    std::ostringstream out;
    for (const int fd : fds)
      out << fd << ' ';
    write_all(1, out.str());
    return 0;
  }
  if (name == "state") {
    std::ostringstream out;
    out << (::getpgrp() == ::getpid() ? "pgid=pid\n" : "pgid!=pid\n");
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) out << line << '\n';
    }
    write_all(1, out.str());
    return 0;
  }
  if (name == "say-then-sleep") {
    write_all(1, mode.at(1));
    write_all(2, mode.at(1));
    write_pid(mode.at(2));
    sleep_forever();
  }
  if (name == "sleep") {
    if (mode.size() > 1) write_pid(mode[1]);
    sleep_forever();
  }
  if (name == "grandchild") {
    const int hold_ms = std::stoi(mode.at(1));
    const pid_t child = ::fork();
    if (child < 0) return 91;
    if (child == 0) {
      if (mode.size() > 2) write_pid(mode[2]);
      if (hold_ms < 0) sleep_forever();
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
      write_all(1, "late\n");
      ::_exit(0);
    }
    write_all(1, "parent\n");
    return 0;
  }
  if (name == "session") {
    write_all(1, ::getsid(0) == ::getpid() ? "sid=pid\n" : "sid!=pid\n");
    return 0;
  }
  if (name == "pwd") {
    char directory[4096];
    if (::getcwd(directory, sizeof directory) == nullptr) return 93;
    write_all(1, std::string(directory) + "\n");
    return 0;
  }
  if (name == "litter") {
    std::ofstream(mode.at(1)) << "left here\n";
    return 0;
  }
  if (name == "nap") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(mode.at(1))));
    return 0;
  }
  if (name == "terminal") {
    const int terminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (terminal < 0 || ::tcsetpgrp(terminal, ::getpgrp()) != 0) {
      write_all(1, "no terminal\n");
      return 0;
    }
    write_all(1, "terminal taken\n");
    return 1;
  }
  if (name == "traced" || name == "traced-within") {
    const bool within = name == "traced-within";
    // Any process of this user may trace it, whatever the kernel's ptrace policy.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    int ready[2];
    if (::pipe(ready) != 0) return 92;
    const pid_t product = ::getpid();
    const pid_t tracer = ::fork();
    if (tracer < 0) return 91;
    if (tracer == 0) {
      if (!within) ::setsid();
      // Memory to tear down when killed, during which it still holds the product.
      std::vector<char> ballast(within ? std::size_t{128} << 20 : 0, 'b');
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd)
        ::dup2(null, fd);
      const char answer = ::ptrace(PTRACE_SEIZE, product, nullptr, nullptr) == 0 ? 't' : 'n';
      write_pid(mode.at(1));
      (void)!::write(ready[1], &answer, 1);
      ::close(ready[0]);
      ::close(ready[1]);
      sleep_forever();
    }
    ::close(ready[1]);
    char answer = 0;
    if (::read(ready[0], &answer, 1) != 1 || answer != 't') return 94;  // cannot be traced here
    if (within) sleep_forever();
    return 0;
  }
  if (name == "holder") {
    const pid_t holder = ::fork();
    if (holder < 0) return 91;
    if (holder == 0) {
      ::setsid();
      write_pid(mode.at(1));
      sleep_forever();
    }
    return 0;
  }
  if (name == "straggler" || name == "daemon") {
    // The parent waits for the pid file, so the straggler is in place when the run ends.
    int ready[2];
    if (::pipe(ready) != 0) return 92;
    const pid_t straggler = ::fork();
    if (straggler < 0) return 91;
    if (straggler == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd)
        ::dup2(null, fd);
      if (name == "daemon") {
        ::setsid();
        if (::fork() == 0) {
          ::close(ready[0]);
          ::close(ready[1]);
          sleep_forever();
        }
      }
      write_pid(mode.at(1));
      ::close(ready[0]);
      ::close(ready[1]);
      sleep_forever();
    }
    ::close(ready[1]);
    char byte = 0;
    while (::read(ready[0], &byte, 1) > 0) {
    }
    return run(std::vector<std::string>(mode.begin() + 2, mode.end()), argc, argv);
  }
  std::cerr << "fake_product: unknown mode " << name << '\n';
  return 98;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 97;
  const std::string_view first = argv[1];
  if (first == "hook-check" || first == "hook-idle" || first == "deliver") {
    return run(mode_from_home(), argc, argv);
  }
  return run(std::vector<std::string>(argv + 1, argv + argc), argc, argv);
}
