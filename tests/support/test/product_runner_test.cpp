// The product runner, against the fake product: it reads its mode from the sandbox home.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "common/testing/scratch_directory.hpp"
#include "harness/check.hpp"
#include "harness/run.hpp"
#include "support/files.hpp"
#include "support/launch.hpp"
#include "support/product.hpp"
#include "support/product_path.hpp"
#include "support/sandbox.hpp"
#include "support/suite_help.hpp"
#include "test_helpers.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;
using testing::failure_message;

// A final newline adds no empty line: "a\nb\n" gives a and b, and so does "a\nb".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// A multimap keeps repeated names, so a variable passed twice stays visible instead of one value
// hiding the other. The split is at the first equals sign, so A=b=c gives the value b=c.
std::multimap<std::string, std::string> environment_of(const std::string& listing) {
  std::multimap<std::string, std::string> variables;
  for (const auto& line : lines_of(listing)) {
    const auto equals = line.find('=');
    // Without an equals sign, find returns npos and npos + 1 wraps to 0, so the whole line becomes
    // both name and value. This can happen to the later lines of a value that contains newlines.
    variables.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return variables;
}

// The variable's one value, or a text saying it is missing or repeated: a regression fails the
// check instead of crashing the test.
std::string value_of(const std::multimap<std::string, std::string>& variables,
                     const std::string& name) {
  const auto count = variables.count(name);
  if (count != 1) return "<" + name + " set " + std::to_string(count) + " times>";
  return variables.find(name)->second;
}

// The runner under a short time bound, restored afterwards.
class ShortTimeLimit {
 public:
  // The old limit is stored in the initialiser, before the body replaces it; the destructor
  // depends on that order.
  explicit ShortTimeLimit(std::chrono::milliseconds limit) : previous_(product_time_limit()) {
    set_product_time_limit(limit);
  }
  ~ShortTimeLimit() { set_product_time_limit(previous_); }

 private:
  std::chrono::milliseconds previous_;
};

class ProductRunnerTest : public ::testing::Test {
 protected:
  void product_mode(std::string_view mode) {
    // The mode stays in force until the next call, so a test sets it before the runs it is meant
    // for and can change it between them.
    write_file(home_.path() / ".fake-product-mode", mode);
  }
  const std::filesystem::path& home() const { return home_.path(); }

  SandboxHome home_ = setup_sandbox_home();
};

TEST_F(ProductRunnerTest, ProductCommandPointsEveryHomeIntoTheSandbox) {
  const common::child_process::Command command = product_command(home());
  EXPECT_EQ(command.executable, product_executable_path());
  EXPECT_TRUE(command.args.empty());
  EXPECT_EQ(command.env_overrides, (std::vector<std::pair<std::string, std::string>>{
                                       {"HOME", home().string()},
                                       {"USERPROFILE", home().string()},
                                       {"KIV_HOME", (home() / ".kiv").string()}}));
}

TEST_F(ProductRunnerTest, HookRunsSeeExactlyOneOfEachVariable) {
  // In this mode the product prints its environment, which lets the test check what really reached
  // the process and not just what the command asked for.
  product_mode("env");
  using HookRun =
      CapturedRun (*)(const std::filesystem::path&, std::string_view, std::source_location);
  for (const HookRun run : {HookRun{run_hook_check}, HookRun{run_hook_idle}}) {
    // Default arguments are not part of a function pointer's type, so the source location has to
    // be passed explicitly here.
    const CapturedRun captured =
        run(home(), "test-session-env-001", std::source_location::current());
    ASSERT_EQ(captured.exit_code, 0);
    const auto variables = environment_of(captured.stdout);
    const std::pair<std::string, std::string> expected[] = {
        {"HOME", home().string()},
        {"USERPROFILE", home().string()},
        {"KIV_HOME", (home() / ".kiv").string()},
        {"VEK_SESSION_ID", "test-session-env-001"},
    };
    for (const auto& [name, value] : expected) {
      EXPECT_EQ(value_of(variables, name), value) << name;
    }
    // The suite's own environment passes through.
    if (const char* path = std::getenv("PATH")) {
      EXPECT_EQ(value_of(variables, "PATH"), path);
    }
  }
  // Passing KIV_HOME must not create the directory it names: after both runs .kiv still does not
  // exist.
  EXPECT_FALSE(std::filesystem::exists(home() / ".kiv"));
}

// CTest runs this program with VEK_SESSION_ID and VEK_LOG set (the caller's own): a deliver saw
// the caller's session id, which its scenario gives it none of. No VEK_* variable of the caller's
// reaches any run; a hook run sees its own session id only.
TEST_F(ProductRunnerTest, CallersVekVariablesNeverReachTheProduct) {
  product_mode("env");
  const auto vek_variables = [](const std::string& listing) {
    std::vector<std::string> names;
    for (const auto& [name, value] : environment_of(listing))
      if (name.starts_with("VEK_")) names.push_back(name + "=" + value);
    return names;
  };
  const DeliverOutcome delivered = run_deliver(home(), "chain-agent", "sender-1", "message\n");
  EXPECT_EQ(vek_variables(delivered.stdout_bytes), std::vector<std::string>{});
  EXPECT_EQ(value_of(environment_of(delivered.stdout_bytes), "HOME"), home().string());
  EXPECT_EQ(vek_variables(run_hook_check(home(), "test-session-env-002").stdout),
            std::vector<std::string>{"VEK_SESSION_ID=test-session-env-002"});
}

// Products ran in the suite's working directory and could litter it unseen: they run in a
// directory of the home, where what they leave is among the home's changes (RunTranscript below).
TEST_F(ProductRunnerTest, ProductRunsInAWorkingDirectoryOfTheHome) {
  product_mode("pwd");
  EXPECT_EQ(run_hook_check(home(), "s").stdout,
            (home() / std::string(product_working_directory)).string() + "\n");
}

// A link put in the working directory's place would lead the next run out of the sandbox.
TEST_F(ProductRunnerTest, LinkInPlaceOfTheWorkingDirectoryIsNotFollowed) {
  const common::testing::ScratchDirectory outside("product-runner-test");
  std::filesystem::create_directory_symlink(outside.path(),
                                            home() / std::string(product_working_directory));
  product_mode("litter litter.txt");
  const std::string message = failure_message([&] { run_hook_check(home(), "s"); });
  EXPECT_TRUE(
      message.starts_with("failed to spawn hook-check: cannot enter its working "
                          "directory " +
                          (home() / std::string(product_working_directory)).string() + ": "))
      << message;
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "litter.txt"));
}

// A helper in a session of its own traced the product (ptrace), so the product's zombie could
// be collected only by the tracer, and the run waited as long as the tracer slept. The tracer is
// killed within the bound, and the run fails naming it.
TEST_F(ProductRunnerTest, ZombieHeldByATracerIsReapedWithinTheBoundNamingTheTracer) {
  const ShortTimeLimit short_limit(3s);
  const std::string pid_file = (home() / "tracer.pid").string();
  product_mode("traced " + pid_file);
  const auto started = std::chrono::steady_clock::now();
  std::string message;
  try {
    const CapturedRun run = run_hook_check(home(), "s");
    if (run.exit_code == 94) GTEST_SKIP() << "ptrace is not allowed here";
    FAIL() << "the traced run passed, exit status " << run.exit_code;
  } catch (const FixtureError& error) {
    message = error.message();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  const pid_t tracer = testing::wait_for_pid_file(pid_file);
  ASSERT_GT(tracer, 0);
  EXPECT_TRUE(message.starts_with("failed to wait on hook-check: held by its tracer pid " +
                                  std::to_string(tracer) + " (" +
                                  product_executable_path().string() + " hook-check)"))
      << message;
  EXPECT_TRUE(testing::process_is_gone(tracer));
}

TEST_F(ProductRunnerTest, HooksReceiveTheirSubcommandAndExactInput) {
  // One mode prints the arguments and the other returns standard input, so the subcommand and the
  // JSON can each be checked through stdout. The exact comparison also shows that no newline
  // follows the JSON.
  product_mode("args");
  EXPECT_EQ(run_hook_check(home(), "s").stdout, "hook-check\n");
  EXPECT_EQ(run_hook_idle(home(), "s").stdout, "hook-idle\n");

  product_mode("echo");
  EXPECT_EQ(run_hook_check(home(), "test-session-chain-007").stdout,
            R"({"session_id":"test-session-chain-007"})");
  EXPECT_EQ(run_hook_idle(home(), "test-session-chain-007").stdout,
            R"({"session_id":"test-session-chain-007","hook_event_name":"Stop"})");
}

TEST_F(ProductRunnerTest, DeliverReceivesRecipientSenderAndTheMessageUnchanged) {
  product_mode("args");
  // The order is recipient, then sender. The message goes through standard input and so does not
  // appear among the arguments.
  EXPECT_EQ(run_deliver(home(), "chain-agent", "sender-1", "").stdout_bytes,
            "deliver\nchain-agent\nsender-1\n");
  product_mode("echo");
  // The byte FF cannot occur in valid UTF-8. Getting it back unchanged shows that stdout_bytes is
  // raw, where a decoded capture would hold the three bytes EF BF BD.
  const std::string message = "Hello \xFF chain\n";
  const DeliverOutcome outcome = run_deliver(home(), "chain-agent", "sender-1", message);
  EXPECT_EQ(outcome.stdout_bytes, message);
  EXPECT_EQ(outcome.exit_code, 0);
}

TEST_F(ProductRunnerTest, HookRunReturnsWhatTheProductDid) {
  // A product killed by a signal has no exit status and is reported as -1. For "hex FF41" the
  // invalid byte FF becomes EF BF BD and 41 stays "A"; the literal is split there because A would
  // otherwise be read as another hex digit of the escape.
  const struct {
    const char* mode;
    std::string stdout_text;
    std::string stderr_text;
    std::int32_t exit_code;
  } cases[] = {
      {"exit 0", "", "", 0},
      {"exit 3 complaint", "", "complaint", 3},
      {"kill-self", "", "", -1},
      {"hex FF41",
       "\xEF\xBF\xBD"
       "A",
       "", 0},
  };
  for (const auto& c : cases) {
    product_mode(c.mode);
    const CapturedRun run = run_hook_check(home(), "s");
    EXPECT_EQ(run.stdout, c.stdout_text) << c.mode;
    EXPECT_EQ(run.stderr, c.stderr_text) << c.mode;
    EXPECT_EQ(run.exit_code, c.exit_code) << c.mode;
  }
}

// Reads split multi-byte characters everywhere; decoding the whole capture joins them again.
TEST_F(ProductRunnerTest, FloodedStreamsAreDecodedWhole) {
  // The repeated pattern is 9 bytes long, characters of 2, 3 and 4 bytes, and 466033 repeats make
  // 4194297, the largest multiple of 9 within 4194304.
  product_mode("flood 4194297");  // 4 MiB, rounded down to whole characters
  const CapturedRun run = run_hook_idle(home(), "s");
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.stdout.size(), 4194297u);
  // A character cut by a read boundary and decoded in pieces would leave a replacement character
  // in the text.
  EXPECT_EQ(run.stdout.find("\xEF\xBF\xBD"), std::string::npos);
  // The first 18 bytes are two repeats of the pattern.
  EXPECT_EQ(run.stdout.substr(0, 18),
            "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Both streams carry the full amount, far more than a pipe holds. A runner that read one to its
  // end before the other could wait forever on a product blocked in writing.
  EXPECT_EQ(run.stderr, run.stdout);
}

TEST_F(ProductRunnerTest, ProductExitingWithoutReadingAMessageDoesNotKillSuite) {
  product_mode("exit 0");
  // 4 << 20 is 4194304 bytes, more than a pipe buffers by default, so the suite is still writing
  // when the reader goes away. The resulting broken pipe must neither end the suite nor turn exit
  // status 0 into a failure.
  EXPECT_EQ(run_deliver(home(), "r", "s", std::string(4 << 20, 'm')).exit_code, 0);
}

// Unlike the hook runs, which hand the exit code back, run_deliver fails the test itself when the
// code is not 0. Stderr is decoded for the message, so the byte FF shows up as EF BF BD, and an
// empty stderr leaves just the space after the colon.
TEST_F(ProductRunnerTest, DeliverThatFailsQuotesItsStderr) {
  const struct {
    const char* mode;
    std::string message;
  } cases[] = {
      {"exit 1",
       "assertion `left == right` failed: deliver should exit 0, stderr: \n  left: 1\n right: 0"},
      {"exit 2 no\xFFrecipient",
       "assertion `left == right` failed: deliver should exit 0, stderr: "
       "no\xEF\xBF\xBDrecipient\n  left: 2\n right: 0"},
      {"kill-self",
       "assertion `left == right` failed: deliver should exit 0, stderr: \n  left: -1\n right: 0"},
  };
  for (const auto& c : cases) {
    product_mode(c.mode);
    EXPECT_EQ(failure_message([&] { run_deliver(home(), "r", "s", "m\n"); }), c.message);
  }
}

TEST_F(ProductRunnerTest, HungProductFailsTheRunAtTheTimeLimit) {
  // The guard puts the former limit back when the test ends, so the tests that follow in this
  // process are not held to 200 ms.
  const ShortTimeLimit short_limit(200ms);
  product_mode("sleep");
  EXPECT_EQ(failure_message([&] { run_hook_check(home(), "s"); }),
            "failed to wait on hook-check: timed out after 200 ms");
  EXPECT_EQ(failure_message([&] { run_hook_idle(home(), "s"); }),
            "failed to wait on hook-idle: timed out after 200 ms");
  EXPECT_EQ(failure_message([&] { run_deliver(home(), "r", "s", "m\n"); }),
            "deliver failed: timed out after 200 ms");
}

// A process the product leaves in its group with its streams elsewhere lets the run end at once;
// it must not outlive the run, whether the product exits, dies or hangs.
TEST_F(ProductRunnerTest, ProcessTheProductLeftInItsGroupDoesNotOutliveTheRun) {
  const ShortTimeLimit short_limit(300ms);
  const std::string pid_file = (home() / "straggler.pid").string();
  // The last part of the mode says how the product ends once it has started the straggler: it
  // exits, kills itself, or hangs until the limit.
  for (const std::string then : {"exit 0", "kill-self", "sleep"}) {
    // Without this, the wait below could pick up the pid left by the previous round.
    std::filesystem::remove(pid_file);
    product_mode("straggler " + pid_file + " " + then);
    if (then == "sleep") {
      EXPECT_EQ(failure_message([&] { run_hook_check(home(), "s"); }),
                "failed to wait on hook-check: timed out after 300 ms");
    } else {
      // The result is ignored, because both ways of ending are fine here and what counts is the
      // straggler.
      run_hook_check(home(), "s");
    }
    // The pid is read after the run has ended; by then the process must be gone, whichever way the
    // product ended.
    const pid_t straggler = testing::wait_for_pid_file(pid_file);
    ASSERT_GT(straggler, 0);
    EXPECT_TRUE(testing::process_is_gone(straggler)) << then;
  }
}

TEST_F(ProductRunnerTest, ProductRunsInASessionOfItsOwn) {
  product_mode("session");
  // A process whose session id equals its own pid leads that session, so it cannot be sharing the
  // suite's.
  EXPECT_EQ(run_hook_check(home(), "s").stdout, "sid=pid\n");
}

// A daemon in a session of its own outlived its run and could write into other tests' homes:
// it is killed with the process it started, and reaped by the suite, which adopted it.
TEST_F(ProductRunnerTest, ProcessTheProductLeftOutsideItsGroupDoesNotOutliveTheRun) {
  const std::string pid_file = (home() / "daemon.pid").string();
  product_mode("daemon " + pid_file + " exit 0");
  EXPECT_EQ(run_hook_check(home(), "s").exit_code, 0);
  const pid_t daemon = testing::wait_for_pid_file(pid_file);
  // This has to stop the test: given to kill(), a pid of 0 would signal the suite's own process
  // group, and -1 every process it may signal.
  ASSERT_GT(daemon, 0);
  const bool gone = testing::process_is_gone(daemon);
  EXPECT_TRUE(gone);
  // Keeps a failing test from leaving the daemon running after it.
  if (!gone) ::kill(daemon, SIGKILL);
  siginfo_t info{};
  // waitid returns 0 while the suite still has such a child, running or waiting to be reaped, and
  // WNOHANG keeps it from blocking. It fails once the child has been reaped, so a nonzero result
  // is the good one.
  EXPECT_NE(::waitid(P_PID, static_cast<id_t>(daemon), &info, WEXITED | WNOHANG), 0)
      << "left as a zombie of the suite";
}

// What one failing harness test's report says of its product run, the product set to `mode`.
std::string product_mode_of_reported_run;
// run_then_fail takes no parameters, so report_of_run hands it the mode and the limit through
// these two variables and must set them before it starts the harness.
std::chrono::milliseconds time_limit_of_reported_run{};

void run_then_fail() {
  const SandboxHome home = setup_sandbox_home();
  write_file(home.path() / ".fake-product-mode", product_mode_of_reported_run);
  const ShortTimeLimit limit(time_limit_of_reported_run);
  try {
    run_hook_check(home.path(), "s");
  } catch (const FixtureError&) {
  }
  harness::fail("after the run");
}

std::string report_of_run(const std::string& mode, std::chrono::milliseconds limit) {
  product_mode_of_reported_run = mode;
  time_limit_of_reported_run = limit;
  static const harness::TestDescriptor registry[] = {
      {.name = "reported_run", .run = run_then_fail}};
  std::ostringstream out;
  std::ostringstream err;
  harness::RunContext context;
  context.args = {"suite", "--test-threads", "1"};
  context.out = &out;
  context.err = &err;
  context.variable_prefix = support::suite_variable_prefix;
  harness::run_tests(registry, context);
  return out.str();
}

// The transcript says how a run really ended: at the bound it was given, or with the product
// gone and its output held open by another process, and what the run left running.
TEST(RunTranscript, SaysWhatKeptTheRunAndWhatItLeftRunning) {
  const common::testing::ScratchDirectory scratch("product-runner-test");
  const std::string pid_file = (scratch.path() / "left.pid").string();
  const std::string product = product_executable_path().string();
  const struct {
    std::string mode;
    std::chrono::milliseconds limit;
    std::string shown;  // with PID for the pid in the pid file
  } cases[] = {
      {"sleep", 300ms, "  ended: still running at the 300 ms bound, killed after "},
      {"holder " + pid_file, 300ms,
       "  ended: exit status 0, but its output stayed open until the 300 ms bound, held by pid PID "
       "(" +
           product + " hook-check), cut off after "},
      {"holder " + pid_file, 300ms, "  left running, killed: pid PID (" + product + " hook-check)"},
      {"daemon " + pid_file + " exit 0", 30s,
       "  left running, killed: pid PID (" + product + " hook-check)"},
      // What a product leaves in its working directory is in the transcript.
      {"litter litter.txt", 30s,
       "      added   " + std::string(product_working_directory) + "/litter.txt (file"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(pid_file);
    const std::string report = report_of_run(c.mode, c.limit);
    std::string shown = c.shown;
    if (const auto at = shown.find("PID"); at != std::string::npos) {
      shown.replace(at, 3, std::to_string(testing::wait_for_pid_file(pid_file)));
    }
    EXPECT_NE(report.find(shown), std::string::npos) << c.mode << "\n" << report;
  }
}

// Also depends on the guards above restoring the limit when these tests run in one process.
TEST(ProductTimeLimit, IsThirtySecondsByDefault) {
  EXPECT_EQ(product_time_limit(), 30s);
}

}  // namespace
}  // namespace support
