// A vek that commits one fault on purpose: it runs the real vek with the same arguments, standard
// input and environment, then breaks the one thing that VEK_FAULT names (see faults.cpp) before it
// hands the output and exit status on. The suite passes its environment through to the product,
// so a test of the suite chooses the fault by setting VEK_FAULT for the suite.
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "common/unique_fd.hpp"
#include "faults.hpp"
#include "product_run.hpp"

extern char** environ;

namespace vek_faulty {
namespace {

[[noreturn]] void throw_system_error(int error, const std::string& what) {
  throw std::system_error(error, std::system_category(), what);
}

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Output goes to anonymous memory files rather than pipes: nothing to drain while the real product
// runs, and nothing left behind in the temporary directory.
posix::UniqueFd memory_file(const char* name) {
  posix::UniqueFd file(memfd_create(name, MFD_CLOEXEC));
  if (!file.is_open()) throw_system_error(errno, "memfd_create");
  return file;
}

std::string read_from_start(const posix::UniqueFd& file) {
  std::string bytes;
  char buffer[8192];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(file.get(), buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw_system_error(errno, "read captured output");
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

class SpawnActions {
 public:
  SpawnActions() {
    if (const int error = posix_spawn_file_actions_init(&actions_)) {
      throw_system_error(error, "posix_spawn_file_actions_init");
    }
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  void dup_onto(int fd, int target) {
    if (const int error = posix_spawn_file_actions_adddup2(&actions_, fd, target)) {
      throw_system_error(error, "posix_spawn_file_actions_adddup2");
    }
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// Runs the real vek with our own arguments; standard input is handed on as it is.
void run_real_product(char** argv, ProductRun& run) {
  const posix::UniqueFd out = memory_file("vek-stdout");
  const posix::UniqueFd err = memory_file("vek-stderr");
  SpawnActions actions;
  actions.dup_onto(out.get(), STDOUT_FILENO);
  actions.dup_onto(err.get(), STDERR_FILENO);

  std::string real_product = VEK_FAULTY_REAL_PRODUCT;
  std::vector<char*> args{real_product.data()};
  for (char** arg = argv + 1; *arg != nullptr; ++arg)
    args.push_back(*arg);
  args.push_back(nullptr);

  pid_t pid = 0;
  if (const int error =
          posix_spawn(&pid, real_product.c_str(), actions.get(), nullptr, args.data(), environ)) {
    throw_system_error(error, "spawn " + real_product);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_system_error(errno, "waitpid");
  }
  run.stdout_bytes = read_from_start(out);
  run.stderr_bytes = read_from_start(err);
  if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  } else {
    run.exit_code.reset();
    run.signal = WTERMSIG(status);
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw_system_error(errno, "write output");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

int faulty_main(char** argv) {
  const std::string fault_name = environment_value("VEK_FAULT");
  const InjectFault inject = find_fault(fault_name.empty() ? "none" : fault_name);
  if (inject == nullptr) {
    std::cerr << "vek_faulty: unknown fault '" << fault_name << "'\n";
    return 2;
  }

  ProductRun run;
  run.subcommand = argv[0] != nullptr && argv[1] != nullptr ? argv[1] : "";
  run.home = environment_value("HOME");
  const std::string kiv_home = environment_value("KIV_HOME");
  run.vekery = (kiv_home.empty() ? run.home / ".kiv" : std::filesystem::path(kiv_home)) / "vekery";
  run.session_id = environment_value("VEK_SESSION_ID");

  inject(run, [argv](ProductRun& r) { run_real_product(argv, r); });

  write_all(STDOUT_FILENO, run.stdout_bytes);
  write_all(STDERR_FILENO, run.stderr_bytes);
  if (run.exit_code) return *run.exit_code;
  ::signal(run.signal, SIG_DFL);
  ::raise(run.signal);
  return 128 + run.signal;
}

}  // namespace
}  // namespace vek_faulty

int main(int /*argc*/, char** argv) {
  try {
    return vek_faulty::faulty_main(argv);
  } catch (const std::exception& error) {
    std::cerr << "vek_faulty: " << error.what() << '\n';
    return 70;
  }
}
