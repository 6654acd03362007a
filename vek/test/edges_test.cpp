// The edges of the machine vek runs on: a full disk, a file size limit, a relative HOME, an
// inbox file that cannot be removed. Each costs a line on stderr, never a hook's exit status or
// a stored message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <set>
#include <string>

#include "fault_commands.hpp"
#include "vek_test/drain_checks.hpp"
#include "vek_test/spool_rows.hpp"
#include "vek_test/temp_home.hpp"

namespace vek_test {
namespace {

bool says(const Result& result, std::string_view text) {
  return result.stderr_bytes.find(text) != std::string::npos;
}

// A perch holding two delivered messages and their sentinel.
std::filesystem::path lay_two_messages(const TempHome& home) {
  const auto perch = home.register_agent("edge-agent", "s-edge");
  for (const char* body : {"first", "second"})
    EXPECT_EQ(run(home.vek({"deliver", "edge-agent", "bob"}), body).exit_code, 0);
  return perch;
}

// Runs `command` under a file size limit of 0 bytes: no file may grow.
common::child_process::Command with_no_file_growth(common::child_process::Command command) {
  command.args.insert(command.args.begin(),
                      {"-c", "ulimit -f 0 && exec \"$0\" \"$@\"", command.executable.string()});
  command.executable = "/bin/sh";
  return command;
}

TEST(Edges, FullDiskStillShowsStoredMessages) {
#if defined(__SANITIZE_ADDRESS__)
  // Every write fails here, the sanitizer's own report included, and its runtime aborts on that.
  GTEST_SKIP()
      << "every write fails in this test, which the address sanitizer's runtime cannot survive";
#endif
  const TempHome home;
  const auto perch = lay_two_messages(home);

  for (const auto& [name, command] :
       {std::pair{"no space",
                  with_failing_calls(home.vek({"hook-check"}, "s-edge"), "file-writes", ENOSPC)},
        std::pair{"file size limit", with_no_file_growth(home.vek({"hook-check"}, "s-edge"))}}) {
    SCOPED_TRACE(name);
    const Result full = run(command, hook_input("s-edge"));
    EXPECT_EQ(full.exit_code, 0) << full.stderr_bytes;
    EXPECT_EQ(shown_bodies(full.stdout_bytes), (std::multiset<std::string>{"first", "second"}))
        << full.stderr_bytes;
    EXPECT_TRUE(says(full, "showing them unreserved")) << full.stderr_bytes;
    EXPECT_TRUE(std::filesystem::exists(perch / ".has-messages")) << "nothing was confirmed";
  }

  // Once the disk has room again, they are confirmed like any other.
  EXPECT_EQ(check_until_nothing_shown(home, "s-edge", 3),
            (std::multiset<std::string>{"first", "second"}));
  EXPECT_EQ(count_rows(perch, false), 0);
  EXPECT_FALSE(std::filesystem::exists(perch / ".has-messages"));
}

TEST(Edges, FileSizeLimitNeverEndsAHookWithAnotherStatusThan0) {
  const TempHome home;
  lay_two_messages(home);
  for (const char* hook : {"hook-check", "hook-idle"}) {
    SCOPED_TRACE(hook);
    const Result result =
        run(with_no_file_growth(home.vek({hook}, "s-edge")), hook_input("s-edge"));
    EXPECT_EQ(result.signal, 0) << "killed by signal " << result.signal;
    EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  }
  const Result delivered =
      run(with_no_file_growth(home.vek({"deliver", "edge-agent", "bob"})), "too big to keep");
  EXPECT_EQ(delivered.signal, 0) << "killed by signal " << delivered.signal;
  EXPECT_TRUE(delivered.exit_code == 1 || delivered.exit_code == 3) << delivered.stderr_bytes;
}

TEST(Edges, RelativeHomeIsRefusedWithAClearLine) {
  const TempHome home;
  lay_two_messages(home);
  for (const char* variable : {"HOME", "KIV_HOME"}) {
    SCOPED_TRACE(variable);
    const auto relative = [&](common::child_process::Command command) {
      auto& env = command.env_overrides;
      env.erase(std::remove_if(env.begin(), env.end(),
                               [](const auto& entry) { return entry.first == "KIV_HOME"; }),
                env.end());
      if (std::string_view(variable) == "HOME") command.env_removed.push_back("KIV_HOME");
      env.emplace_back(variable, "relative/dir");
      return command;
    };
    const Result check = run(relative(home.vek({"hook-check"}, "s-edge")), hook_input("s-edge"));
    EXPECT_EQ(check.exit_code, 0);
    EXPECT_EQ(check.stdout_bytes, "");
    EXPECT_TRUE(says(check, std::string(variable) + " is the relative path \"relative/dir\""))
        << check.stderr_bytes;
    const Result delivered = run(relative(home.vek({"deliver", "edge-agent", "bob"})), "hi");
    EXPECT_EQ(delivered.exit_code, 1);
    EXPECT_TRUE(says(delivered, "relative path")) << delivered.stderr_bytes;
  }
}

TEST(Edges, FailedInboxUnlinkSaysTheMessageWillBeShownAgain) {
  const TempHome home;
  const auto perch = home.register_agent("edge-agent", "s-edge");
  write_file(perch / "inbox" / "1700000000000000000-1.msg", "__REPLY_TO__:carol\nfiled");

  const Result stuck = run(with_failing_calls(home.vek({"hook-check"}, "s-edge"), "unlinks", EPERM),
                           hook_input("s-edge"));
  EXPECT_EQ(stuck.exit_code, 0);
  EXPECT_EQ(shown_bodies(stuck.stdout_bytes), (std::multiset<std::string>{"filed"}));
  EXPECT_TRUE(says(stuck, "will be shown again by the next check")) << stuck.stderr_bytes;

  // As said: the next check shows it again, and then it is gone.
  EXPECT_EQ(check_until_nothing_shown(home, "s-edge", 3), (std::multiset<std::string>{"filed"}));
  EXPECT_TRUE(entry_names(perch / "inbox").empty());
}

}  // namespace
}  // namespace vek_test
