// /proc/PID/stat read the one way: the fields after the command name, whatever the name holds.
#include "common/proc_stat.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.hpp"

namespace {

// A stat line as the kernel writes it: 52 fields, the start time 22nd, a line feed at the end.
std::string stat_line(const std::string& command, const std::string& from_state) {
  return "4242 (" + command + ") " + from_state +
         " 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0 987654321 10727424 640 "
         "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

struct CommandCase {
  const char* name;
  std::string command;
};

TEST(ParseProcStat, TheFieldsStartAfterTheLastParenthesisWhateverTheCommandHolds) {
  // Each name imitates the fields that follow it, with other values, so that a parser that ends
  // the name anywhere but at the last ')' reads the wrong state or numbers.
  const std::vector<CommandCase> cases = {
      {"plain", "vek"},
      {"empty", ""},
      {"spaces", "hook check"},
      {"a closing parenthesis and fields", "x) Z 9 9 9"},
      {"fields with a line feed", "a)\nZ 8 8 8"},
      {"only parentheses", "))((()"},
      {"an opening one left open", "(vek"},
      {"a full line's start", "1 (init) X 7 7 7 0 -1"},
      {"fifteen bytes", ")))))))))))))))"},
      {"bytes that are not UTF-8", "\xFF\xFE)\x01"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stat = common::parse_proc_stat(stat_line(c.command, "S 17 4242 4200"));
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->parent, 17);
    EXPECT_EQ(stat->group, 4242);
    EXPECT_EQ(stat->session, 4200);
    EXPECT_EQ(stat->start_ticks, 987654321u);
  }
}

TEST(ParseProcStat, TextNotInTheKernelsFormIsNone) {
  const std::string no_start_time =
      "4242 (vek) S 17 4242 4200 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0";
  const std::vector<CommandCase> cases = {
      {"empty", ""},
      {"no parenthesis", "4242 vek S 17 4242 4200"},
      {"nothing after the name", "4242 (vek)\n"},
      {"cut before the start time", no_start_time + "\n"},
      {"a state of two letters", stat_line("vek", "SZ 17 4242 4200")},
      {"a parent that is no number", stat_line("vek", "S 1x 4242 4200")},
      {"a group past pid_t", stat_line("vek", "S 17 99999999999 4200")},
      {"a negative start time", no_start_time + " -5 1\n"},
      {"a start time past 64 bits", no_start_time + " 18446744073709551616 1\n"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::parse_proc_stat(c.command), std::nullopt);
  }
}

// The kernel's own line for a thread whose name holds what the parser must see past.
TEST(ReadProcStat, ReadsTheKernelsLineForANameThatImitatesFields) {
  const auto process = common::read_proc_stat(::getpid());
  ASSERT_TRUE(process.has_value());
  std::optional<common::ProcStat> thread;
  std::thread reader([&] {
    // Names this thread only; 15 bytes at most.
    ASSERT_EQ(::prctl(PR_SET_NAME, "t) Z 1 1 1 (u"), 0);
    thread = common::read_proc_stat(static_cast<pid_t>(::syscall(SYS_gettid)));
  });
  reader.join();
  ASSERT_TRUE(thread.has_value());
  EXPECT_EQ(thread->state, 'R') << "it was reading itself";
  EXPECT_EQ(thread->parent, ::getppid());
  EXPECT_EQ(thread->group, ::getpgrp());
  EXPECT_EQ(thread->session, ::getsid(0));
  EXPECT_GE(thread->start_ticks, process->start_ticks);
}

TEST(ReadProcStat, AChildThatExitedIsAZombieOfThisProcessUntilReaped) {
  const std::uint64_t before = common::child_process::ticks_since_boot();
  common::child_process::Options options;
  options.own_session = true;
  common::child_process::Child child({"/bin/true", {}, {}, {}}, options);
  ASSERT_TRUE(child.wait_for_exit(std::chrono::seconds(10)));
  const auto stat = common::read_proc_stat(child.pid());
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->state, 'Z');
  EXPECT_EQ(stat->parent, ::getpid());
  EXPECT_EQ(stat->group, child.pid());
  EXPECT_EQ(stat->session, child.pid());
  EXPECT_GE(stat->start_ticks, before);
  EXPECT_LE(stat->start_ticks, common::child_process::ticks_since_boot());
}

TEST(ReadProcStat, NoSuchProcessIsNone) {
  std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
  long pid_max = 0;
  ASSERT_TRUE(pid_max_file >> pid_max);
  // No pid is ever handed out at or past pid_max.
  EXPECT_EQ(common::read_proc_stat(static_cast<pid_t>(pid_max)), std::nullopt);
}

}  // namespace
