// A vek that commits one fault on purpose: it runs the real vek with the same arguments, standard
// input and environment, then breaks the one thing that HOOK_CHAIN_FAULT names (see faults.cpp)
// before it hands the output and exit status on. The suite passes its environment through to the
// product, so a test of the suite chooses the fault by setting HOOK_CHAIN_FAULT for the suite.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/system_error.hpp"
#include "faults.hpp"
#include "product_run.hpp"

namespace faults {
namespace {

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Runs the real vek with our own arguments; standard input is handed on as it is, unless the
// fault gave it another (run.input). The real vek
// stays in this process's group, so the suite's kill at its time bound reaches it too; this
// bound lies beyond the suite's, as a last resort.
void run_real_product(char** argv, ProductRun& run) {
  common::child_process::Command command{VEK_FAULTY_REAL_PRODUCT, {}, {}, {}};
  for (char** arg = argv + 1; *arg != nullptr; ++arg)
    command.args.emplace_back(*arg);
  common::child_process::Options options;
  options.stdin_stream = run.input ? common::child_process::Stream::pipe()
                                   : common::child_process::Stream::inherited();
  if (run.output_passes_through) options.stdout_stream = common::child_process::Stream::inherited();
  options.own_process_group = false;
  common::child_process::Result result;
  try {
    result = common::child_process::run(command, run.input.value_or(""), std::chrono::seconds(60),
                                        options);
  } catch (const common::child_process::Error& error) {
    if (error.stage() != common::child_process::Error::Stage::spawn) throw;
    throw std::runtime_error("spawn " + command.executable.string() + ": " + error.what());
  }
  run.stdout_bytes = std::move(result.stdout_bytes);
  run.stderr_bytes = std::move(result.stderr_bytes);
  if (result.signal == 0) {
    run.exit_code = result.exit_code;
  } else {
    run.exit_code.reset();
    run.signal = result.signal;
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) common::throw_errno("write output");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

int faulty_main(char** argv) {
  const std::string fault_name = environment_value("HOOK_CHAIN_FAULT");
  const InjectFault inject = find_fault(fault_name.empty() ? "none" : fault_name);
  if (inject == nullptr) {
    std::cerr << "vek_faulty: unknown fault '" << fault_name << "'\n";
    return 2;
  }

  ProductRun run;
  run.subcommand = argv[0] != nullptr && argv[1] != nullptr ? argv[1] : "";
  for (char** arg = argv + 1; *arg != nullptr; ++arg)
    run.arguments.emplace_back(*arg);
  run.home = environment_value("HOME");
  const std::string kiv_home = environment_value("KIV_HOME");
  run.vekery = (kiv_home.empty() ? run.home / ".kiv" : std::filesystem::path(kiv_home)) / "vekery";
  run.session_id = environment_value("VEK_SESSION_ID");
  run.become_real_product = [argv] {
    argv[0] = const_cast<char*>(VEK_FAULTY_REAL_PRODUCT);
    ::execv(VEK_FAULTY_REAL_PRODUCT, argv);
  };

  inject(run, [argv](ProductRun& r) { run_real_product(argv, r); });

  write_all(STDOUT_FILENO, run.stdout_bytes);
  write_all(STDERR_FILENO, run.stderr_bytes);
  if (run.exit_code) return *run.exit_code;
  ::signal(run.signal, SIG_DFL);
  ::raise(run.signal);
  return 128 + run.signal;
}

}  // namespace
}  // namespace faults

int main(int /*argc*/, char** argv) {
  try {
    return faults::faulty_main(argv);
  } catch (const std::exception& error) {
    std::cerr << "vek_faulty: " << error.what() << '\n';
    return 70;
  }
}
