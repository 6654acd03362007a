// The suite started with its standard input and output closed, as some daemons and CI runners
// start programs: its own descriptors must not take fds 0-2, and it must end with the harness's
// io-error status and remove every home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_environment.hpp"
#include "sandbox.hpp"

extern char** environ;

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

TEST(ClosedStreams, SuiteWithStdinAndStdoutClosedEndsWithIoErrorAndLeavesNoHome) {
  const SandboxHome scratch = setup_sandbox_home();
  const fs::path temp_dir = scratch.path() / "tmp";
  fs::create_directory(temp_dir);
  const fs::path error_file = scratch.path() / "stderr";

  std::vector<std::string> environment =
      child_environment(environ, {{"TMPDIR", temp_dir.string()}});
  std::vector<char*> envp;
  for (auto& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = SUITE_EXECUTABLE;
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0) << std::strerror(rc);

  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the suite did not end within 60 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_TRUE(fs::is_empty(temp_dir));
  const std::string errors = [&] {
    std::string text;
    char buffer[4096];
    const int fd = ::open(error_file.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t got; fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    if (fd >= 0) ::close(fd);
    return text;
  }();
  EXPECT_NE(errors.find("io error"), std::string::npos) << errors;
}

}  // namespace
}  // namespace hook_chain
