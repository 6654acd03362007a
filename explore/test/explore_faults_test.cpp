// The explorer against real products: each concurrency fault of vek_faulty named with its kind
// within a bounded exploration, the sound vek clean, a found history replayed, a kept home kept,
// and set-up errors refused with exit status 2. Nothing is left in the temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "common/testing/scratch_directory.hpp"

namespace explore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The parsed objects serve the checks on content; the raw text is kept for exact comparisons and
// for failure messages.
struct Exploration {
  int exit_code = -1;
  std::vector<nlohmann::json> violations;
  nlohmann::json summary;
  std::string stdout_text;
  std::string stderr_text;
};

// `under`: a program the explorer is run under, with its arguments before the explorer's.
Exploration run_explorer(std::vector<std::string> arguments, const fs::path& temp_dir,
                         common::child_process::EnvironmentOverrides environment = {},
                         std::vector<std::string> under = {}) {
  environment.emplace_back("TMPDIR", temp_dir.string());
  fs::path executable = EXPLORER;
  if (!under.empty()) {
    executable = under.front();
    under.erase(under.begin());
    under.push_back(EXPLORER);
    arguments.insert(arguments.begin(), under.begin(), under.end());
  }
  const common::child_process::Result result = common::child_process::run(
      {executable,
       std::move(arguments),
       std::move(environment),
       {"HOOK_CHAIN_KEEP_SANDBOX", "HOOK_CHAIN_FAULT", "HOOK_CHAIN_VEK"}},
      "", 180s);
  Exploration exploration;
  exploration.exit_code = result.exit_code;
  exploration.stdout_text = result.stdout_bytes;
  exploration.stderr_text = result.stderr_bytes;
  std::istringstream lines(result.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_discarded()) continue;
    if (object.value("type", "") == "violation") exploration.violations.push_back(object);
    if (object.value("type", "") == "summary") exploration.summary = object;
  }
  return exploration;
}

// Looks through all the violations, because one fault can show itself in more than one kind and
// the expected kind need not come first.
bool names_kind(const Exploration& exploration, const std::string& kind) {
  for (const nlohmann::json& violation : exploration.violations)
    if (violation.value("kind", "") == kind) return true;
  return false;
}

struct FaultCase {
  std::string fault;
  std::string kind;
  std::vector<std::string> switches = {};  // faults left out of the exploration
  // The whole exploration's, shrinking and evidence included: a fault that needs a kill to land
  // inside a short window takes longer to meet.
  std::string seconds = "30";
};

// googletest finds this through the namespace of FaultCase and prints the fault's name in a
// failure, not the raw bytes of the struct.
void PrintTo(const FaultCase& row, std::ostream* out) {
  *out << row.fault;
}

class ExplorerAgainstFault : public testing::TestWithParam<FaultCase> {};

// Found within the exploration's bound, named with the right kind, with a replay command that
// finds it again.
// Sought with faults at moments alone: the faults at calls and the power cut switched off.
[[maybe_unused]] bool sought_at_moments_alone(const FaultCase& row) {
  const auto off = [&row](const std::string& name) {
    return std::find(row.switches.begin(), row.switches.end(), name) != row.switches.end();
  };
  return off("--no-crash-point") && off("--no-failed-call") && off("--no-power-cut");
}

TEST_P(ExplorerAgainstFault, NamesTheFaultWithItsKindAndReplaysIt) {
  const FaultCase& row = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A kill or a pause meets these faults only inside windows of a few tens of milliseconds,
  // widened for a product at a release build's pace; a sanitizer's products run several times
  // slower, and the search and its replay then miss them (seen in CI: 22 histories in 60 s, none
  // met). Faults at calls are found by the call's index whatever the pace, and run here too.
  if (sought_at_moments_alone(row)) GTEST_SKIP() << "timed by the clock for a release build";
#endif
  const common::testing::ScratchDirectory temp("explore-test");
  const common::child_process::EnvironmentOverrides fault = {{"HOOK_CHAIN_FAULT", row.fault}};
  std::vector<std::string> arguments = {"--vek",     FAULTY_PRODUCT, "--seed",   "1",
                                        "--seconds", row.seconds,    "--format", "json"};
  arguments.insert(arguments.end(), row.switches.begin(), row.switches.end());
  const Exploration found = run_explorer(arguments, temp.path(), fault);
  ASSERT_EQ(found.exit_code, 1) << found.stdout_text << found.stderr_text;
  EXPECT_TRUE(names_kind(found, row.kind)) << found.stdout_text;
  EXPECT_GE(found.summary["violations"].value(row.kind, 0), 1) << found.summary.dump();
  EXPECT_EQ(found.summary["seed"], "1");
  EXPECT_EQ(found.summary["vek"], FAULTY_PRODUCT);
  EXPECT_EQ(found.summary["vek_from"], "from --vek");
  ASSERT_FALSE(found.violations.empty());
  const nlohmann::json& first = found.violations.front();
  EXPECT_NE(first.value("timeline", "").find("hook-check"), std::string::npos);
  EXPECT_NE(first.value("evidence", "").find("product run 1 of"), std::string::npos);
  EXPECT_NE(first.value("replay", "").find("--replay " + first.value("plan", "")),
            std::string::npos);
  // The evidence runs looked for the first kind of the shrink's last result, not the kind it was
  // shrunk for, and reported a finding that did reproduce as not violating again.
  if (first.value("reproduced", false)) {
    EXPECT_TRUE(names_kind(found, first.value("sought", ""))) << found.stdout_text;
    // The run shown violated again, listed the home around each of its runs (the evidence said
    // "changes in the home: not recorded" for every run) and read the home as it ended.
    EXPECT_EQ(first.value("evidence", "").find("changes in the home: not recorded"),
              std::string::npos)
        << first.value("evidence", "");
    EXPECT_NE(first.value("evidence", "").find("state at failure: sandbox home "),
              std::string::npos)
        << first.value("evidence", "");
  }
  EXPECT_EQ(temp.left_behind(), std::vector<std::string>{});

  // A kill or a pause lands at a moment of wall-clock time, and the pace of a product under a
  // parallel test run differs between the exploration and its replay: a plan shrunk to a moment
  // at the edge of the fault's window met it 3 times in a row there, and none in the replay's 30
  // tries here, in one run of the whole suite. A power cut right after another run's call has the
  // same edge: the deliver must have answered by then (seen under load: 90 tries, none met). The
  // replay is run up to five times, as a developer would run the command again; a replay that
  // never finds it still fails.
  Exploration replayed;
  for (int attempt = 0; attempt < 5; ++attempt) {
    replayed = run_explorer(
        {"--vek", FAULTY_PRODUCT, "--replay", first.value("plan", ""), "--format", "json"},
        temp.path(), fault);
    if (replayed.exit_code != 0) break;
  }
  EXPECT_EQ(replayed.exit_code, 1) << replayed.stdout_text << replayed.stderr_text;
  EXPECT_TRUE(names_kind(replayed, row.kind)) << replayed.stdout_text;
  EXPECT_EQ(temp.left_behind(), std::vector<std::string>{});
}

// A row's test name: its fault, with underscores for dashes.
template <typename Row>
std::string case_name(const testing::TestParamInfo<Row>& row) {
  std::string name = row.param.fault;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

// Found by faults at moments alone: the faults at calls are left out, so that a stand-in's own
// store, which does not take back what a failed call left, is judged for its own fault only.
const std::vector<std::string> at_moments_only = {"--no-crash-point", "--no-failed-call",
                                                  "--no-power-cut"};

INSTANTIATE_TEST_SUITE_P(
    ConcurrencyFaults, ExplorerAgainstFault,
    testing::Values(FaultCase{"check-shows-unreserved", "repeated", at_moments_only},
                    // A kill meets its window in about one history of fifty: seeds 1 to 3 find
                    // it after 25 to 30 s alone, and under a parallel test run's load later.
                    FaultCase{"check-flags-before-reply", "lost", at_moments_only, "90"},
                    // Its histories are slow (every hook-check holds its lock 150 ms, and each
                    // one after a stale lock waits 2 s): seed 1 meets it after about 40 s alone,
                    // and later under a parallel test run's load.
                    FaultCase{"check-leaves-stale-lock", "status", at_moments_only, "120"},
                    FaultCase{"deliver-raises-sentinel-first", "lost", at_moments_only},
                    FaultCase{"deliver-drops-when-busy", "lost", at_moments_only},
                    // The half shown first is a fragment, no body; the whole, flagged with it,
                    // is never shown.
                    FaultCase{"deliver-stores-body-in-two-commits", "lost", at_moments_only},
                    FaultCase{"idle-lowers-sentinel-while-pending", "marker", at_moments_only}),
    case_name<FaultCase>);

// Found only at the product's system calls: a lock left by a crash point between two calls, and
// a failure reported after the commit. In every other fault vek_faulty hands the real hook's
// reply on with a write of its own, after the real hook has flagged it: a crash point there loses
// the reply, the stand-in's own window and not the fault sought, so that one is sought without;
// so does a kill at a moment (a `lost` found first under ASan's pace), so it is sought without
// kills too.
// A kill at a moment lands inside a run's life now, and may meet the three calls' window too:
// found so, by luck of timing, its replay missed it 90 times; so the lock is sought with crash
// points alone.
INSTANTIATE_TEST_SUITE_P(CallFaults, ExplorerAgainstFault,
                         testing::Values(FaultCase{"check-locks-between-calls",
                                                   "status",
                                                   {"--no-kill", "--no-pause", "--no-power-cut"}},
                                         FaultCase{
                                             "deliver-fails-after-commit",
                                             "phantom",
                                             {"--no-crash-point", "--no-kill", "--no-power-cut"}}),
                         case_name<FaultCase>);

// Found only when a deliver's input comes in pieces, or a reply passes the pipe's buffer and is
// read late or not at once: the explorer writes some inputs in pieces and sends large bodies in
// some histories. Before, every input came in one write and every reply fitted in the pipe, and
// 416 histories did not find the second.
INSTANTIATE_TEST_SUITE_P(
    StreamFaults, ExplorerAgainstFault,
    testing::Values(FaultCase{"deliver-reads-until-would-block", "lost", at_moments_only},
                    FaultCase{"check-drops-what-does-not-fit", "lost", at_moments_only}),
    case_name<FaultCase>);

// Found only by a power cut, which drops what was written and not synced: a deliver that
// answers before its commit is on the disk, and a message file renamed into place unsynced. Both
// leave the hooks to the real vek, with no hand-on of their own; they are sought with the power
// cut alone, whose kill of every run at once would otherwise meet the kills' windows first.
const std::vector<std::string> power_cut_only = {"--no-crash-point", "--no-failed-call",
                                                 "--no-kill", "--no-pause"};
INSTANTIATE_TEST_SUITE_P(PowerCuts, ExplorerAgainstFault,
                         testing::Values(FaultCase{"deliver-syncs-nothing", "lost", power_cut_only},
                                         FaultCase{"deliver-renames-unsynced", "lost",
                                                   power_cut_only}),
                         case_name<FaultCase>);

// The sweep tries every trapped call of its fixed histories with each fault: a fault of one
// class is named with its kind by the sweep of that class alone (each runs to its end in about
// 20 s; bounded all the same).
struct SweepCase {
  std::string fault;
  std::string kind;
  std::vector<std::string> switches;
};

void PrintTo(const SweepCase& row, std::ostream* out) {
  *out << row.fault;
}

class SweepAgainstFault : public testing::TestWithParam<SweepCase> {};

std::vector<nlohmann::json> lines_of_type(const std::string& text, const std::string& type) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (!object.is_discarded() && object.value("type", "") == type) lines.push_back(object);
  }
  return lines;
}

TEST_P(SweepAgainstFault, NamesTheFaultWithItsKind) {
  const SweepCase& row = GetParam();
  const common::testing::ScratchDirectory temp("explore-test");
  // Without the lease grace: each violating point would wait it out.
  std::vector<std::string> arguments = {"--vek",     FAULTY_PRODUCT, "--sweep",
                                        "--seconds", "120",          "--lease-grace",
                                        "0",         "--format",     "json"};
  arguments.insert(arguments.end(), row.switches.begin(), row.switches.end());
  const Exploration swept = run_explorer(arguments, temp.path(), {{"HOOK_CHAIN_FAULT", row.fault}});
  ASSERT_EQ(swept.exit_code, 1) << swept.stdout_text << swept.stderr_text;
  bool named = false;
  for (const nlohmann::json& point : lines_of_type(swept.stdout_text, "sweep_violation")) {
    for (const nlohmann::json& kind : point["kinds"])
      named = named || kind == row.kind;
    EXPECT_NE(point.value("replay", "").find("--replay " + point.value("plan", "")),
              std::string::npos);
  }
  EXPECT_TRUE(named) << swept.stdout_text;
  const std::vector<nlohmann::json> summary = lines_of_type(swept.stdout_text, "sweep");
  ASSERT_EQ(summary.size(), 1U) << swept.stdout_text;
  EXPECT_GE(summary[0].value("violating_points", 0), 1);
  EXPECT_EQ(temp.left_behind(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    CallFaults, SweepAgainstFault,
    testing::Values(
        SweepCase{"check-locks-between-calls", "status", {"--no-failed-call", "--no-power-cut"}},
        SweepCase{"deliver-fails-after-commit", "phantom", {"--no-crash-point", "--no-power-cut"}},
        SweepCase{"deliver-syncs-nothing", "lost", {"--no-crash-point", "--no-failed-call"}},
        SweepCase{"deliver-renames-unsynced", "lost", {"--no-crash-point", "--no-failed-call"}}),
    case_name<SweepCase>);

// The reference vek's sweep at crash points and power cuts is clean, and the same points of its
// sequential histories are tried every time (the overlapping one's runs may interleave
// otherwise, and a lock waited for costs calls of its own).
TEST(Explorer, SoundVekSweepsCleanAndAlike) {
  const common::testing::ScratchDirectory temp("explore-test");
  std::vector<nlohmann::json> points;
  for (int sweep = 0; sweep < 2; ++sweep) {
    const Exploration swept =
        run_explorer({"--sweep", "--no-failed-call", "--format", "json"}, temp.path());
    ASSERT_EQ(swept.exit_code, 0) << swept.stdout_text << swept.stderr_text;
    const std::vector<nlohmann::json> summary = lines_of_type(swept.stdout_text, "sweep");
    ASSERT_EQ(summary.size(), 1U) << swept.stdout_text;
    EXPECT_TRUE(summary[0].value("complete", false));
    EXPECT_EQ(summary[0].value("violating_points", -1), 0);
    points.push_back(summary[0]["points_by_history"]);
  }
  for (const char* sequential : {"deliver-to-pending", "check-with-two-pending"}) {
    EXPECT_GT(points[0].value(sequential, 0), 20) << points[0].dump();
    EXPECT_EQ(points[0].value(sequential, 0), points[1].value(sequential, -1)) << sequential;
  }
  EXPECT_EQ(temp.left_behind(), std::vector<std::string>{});
}

TEST(Explorer, SoundVekRunsCleanWithEveryFault) {
  const common::testing::ScratchDirectory temp("explore-test");
  const Exploration clean =
      run_explorer({"--seed", "2", "--seconds", "8", "--format", "json"}, temp.path());
  ASSERT_EQ(clean.exit_code, 0) << clean.stdout_text << clean.stderr_text;
  EXPECT_TRUE(clean.violations.empty()) << clean.stdout_text;
  ASSERT_TRUE(clean.summary.is_object()) << clean.stdout_text << clean.stderr_text;
  EXPECT_GT(clean.summary.value("histories", 0), 0);
  EXPECT_GT(clean.summary.value("messages_shown", 0), 0);
  // The faults at calls were met, not only planned.
  EXPECT_GT(clean.summary.value("crash_points", 0), 0) << clean.stdout_text;
  EXPECT_GT(clean.summary.value("failed_calls", 0), 0) << clean.stdout_text;
  for (const auto& [kind, count] : clean.summary["violations"].items())
    EXPECT_EQ(count, 0) << kind;
  EXPECT_EQ(temp.left_behind(), std::vector<std::string>{});

  // Whether a random fault lands while its run still goes depends on the machine's pace; one
  // at the run's first moment always does. A history with a killed and a paused hook and a
  // killed sender, replayed until it violates, never does against a sound vek.
  const Exploration faulted = run_explorer(
      {"--replay", "2:1:4:d0m1,c0p0x50,d0m2,d0m3k0,c0k0,d0m4,c0", "--format", "json"}, temp.path());
  ASSERT_EQ(faulted.exit_code, 0) << faulted.stdout_text << faulted.stderr_text;
  EXPECT_TRUE(faulted.violations.empty()) << faulted.stdout_text;
  EXPECT_GT(faulted.summary.value("kills", 0), 0);
  EXPECT_GT(faulted.summary.value("pauses", 0), 0);
  EXPECT_EQ(temp.left_behind(), std::vector<std::string>{});
}

// Sound designs that a judge stricter than the contract blamed, replayed on plans that meet them
// every time (a replay that never violates runs its 30 tries).
TEST(Explorer, SoundDesignsAreNotBlamed) {
  const common::testing::ScratchDirectory temp("explore-test");
  // One message per hook-check: the drain stopped after 7 checks and called the 8th lost.
  const Exploration one_per_check =
      run_explorer({"--vek", FAULTY_PRODUCT, "--replay",
                    "5:1:1:d0m1,d0m2,d0m3,d0m4,d0m5,d0m6,d0m7,d0m8", "--format", "json"},
                   temp.path(), {{"HOOK_CHAIN_FAULT", "check-shows-one-per-run"}});
  EXPECT_EQ(one_per_check.exit_code, 0) << one_per_check.stdout_text << one_per_check.stderr_text;
  EXPECT_EQ(one_per_check.summary.value("messages_shown", 0),
            8 * one_per_check.summary.value("histories", 0));

  // A killed hook-check's reservation is free again once its 1 s lease has run out; the drain
  // ran at once and called the message lost and the sentinel wrong. Judged at once (a grace of
  // 0), the same history still shows what the lease holds back.
  const std::vector<std::string> leased = {
      "--vek", FAULTY_PRODUCT, "--replay", "6:1:1:d0m1,c0k60", "--format", "json"};
  const common::child_process::EnvironmentOverrides lease = {
      {"HOOK_CHAIN_FAULT", "check-leases-for-a-second"}};
  const Exploration waited = run_explorer(leased, temp.path(), lease);
  EXPECT_EQ(waited.exit_code, 0) << waited.stdout_text << waited.stderr_text;
  EXPECT_EQ(waited.summary.value("messages_shown", 0), waited.summary.value("histories", 0));
  std::vector<std::string> at_once = leased;
  at_once.insert(at_once.end(), {"--lease-grace", "0"});
  const Exploration judged_at_once = run_explorer(at_once, temp.path(), lease);
  EXPECT_EQ(judged_at_once.exit_code, 1) << judged_at_once.stdout_text;
  EXPECT_TRUE(names_kind(judged_at_once, "lost")) << judged_at_once.stdout_text;
  ASSERT_FALSE(judged_at_once.violations.empty());
  EXPECT_EQ(judged_at_once.violations.front().value("sought", ""), "lost");
  EXPECT_EQ(temp.left_behind(), std::vector<std::string>{});
}

// HOOK_CHAIN_KEEP_SANDBOX keeps the reported history's home, and only that one.
TEST(Explorer, KeepsTheReportedHomeOnRequest) {
  const common::testing::ScratchDirectory temp("explore-test");
  const Exploration found = run_explorer(
      {"--vek", FAULTY_PRODUCT, "--replay", "1:1:4:d0m1,c0", "--format", "json"}, temp.path(),
      {{"HOOK_CHAIN_FAULT", "deliver-drops-when-busy"}, {"HOOK_CHAIN_KEEP_SANDBOX", "1"}});
  // One send alone never meets a busy spool.
  EXPECT_EQ(found.exit_code, 0) << found.stdout_text;
  EXPECT_EQ(temp.left_behind(), std::vector<std::string>{});

  const Exploration kept = run_explorer(
      {"--vek", FAULTY_PRODUCT, "--replay", "1:1:4:d0m1,c0w20", "--format", "json"}, temp.path(),
      {{"HOOK_CHAIN_FAULT", "deliver-raises-sentinel-first"}, {"HOOK_CHAIN_KEEP_SANDBOX", "1"}});
  ASSERT_EQ(kept.exit_code, 1) << kept.stdout_text << kept.stderr_text;
  ASSERT_FALSE(kept.violations.empty());
  const fs::path home = kept.violations.front().value("kept_home", "");
  EXPECT_EQ(home.parent_path(), temp.path());
  EXPECT_TRUE(fs::is_directory(home / ".kiv" / "vekery" / "explore-agent-1"));
  EXPECT_EQ(temp.left_behind(), std::vector<std::string>{home.filename().string()});
}

// Starts `arguments` as the leader of a new session whose controlling terminal is a pseudo
// terminal of its own, standard output into `output`, FAKE_PRODUCT_MODE=terminal and TMPDIR set;
// returns its exit status (-1 when it had to be killed at the bound).
int run_in_a_terminal(std::vector<std::string> arguments, const fs::path& output,
                      const fs::path& temp_dir) {
  const int controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0) return -2;
  const std::string terminal = ::ptsname(controller);
  std::vector<std::string> environment = {"FAKE_PRODUCT_MODE=terminal",
                                          "TMPDIR=" + temp_dir.string()};
  if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string output_path = output.string();
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls until the exec.
    ::setsid();
    const int tty = ::open(terminal.c_str(), O_RDWR);  // the session's controlling terminal
    const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (tty < 0 || out < 0) ::_exit(120);
    ::dup2(tty, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(121);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ::close(controller);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::close(controller);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A product could open the terminal and make its group the terminal's foreground, after which
// Ctrl-C reached it and not the explorer. The stand-in takes the terminal where it has one (and
// then exits 1): run directly in a terminal's session it does; under the explorer, in that same
// kind of session, no run of it finds a terminal, so no run has a status to report.
TEST(Explorer, ProductCannotTakeTheTerminal) {
  const common::testing::ScratchDirectory temp("explore-test");
  const fs::path output = temp.path() / "output";
  ASSERT_EQ(run_in_a_terminal({FAKE_PRODUCT, "terminal"}, output, temp.path()), 1);
  ASSERT_EQ(run_in_a_terminal(
                {EXPLORER, "--vek", FAKE_PRODUCT, "--replay", "1:1:1:c0", "--format", "json"},
                output, temp.path()),
            1);  // the stand-in leaves no .idle-ready: a marker violation, the only one
  std::ifstream lines(output);
  std::vector<std::string> kinds;
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (!object.is_discarded() && object.value("type", "") == "violation") {
      kinds.push_back(object.value("kind", ""));
      EXPECT_NE(object.value("evidence", "").find("no terminal"), std::string::npos);
    }
  }
  EXPECT_EQ(kinds, std::vector<std::string>{"marker"});
}

// A hook-check and a deliver that wait for each other for good: every run of such a pair is
// hung at the 30 s run bound, and shrinking and evidence ran such histories again and again, so
// `--seconds 10` took two minutes and more. The whole exploration now ends within its time and a
// few seconds of grace (the slack here is for a loaded machine and the sanitizers).
TEST(Explorer, DeadlockingProductKeepsWithinSeconds) {
  const common::testing::ScratchDirectory temp("explore-test");
  const auto started = std::chrono::steady_clock::now();
  const Exploration bounded =
      run_explorer({"--vek", FAULTY_PRODUCT, "--seed", "1", "--seconds", "10", "--format", "json"},
                   temp.path(), {{"HOOK_CHAIN_FAULT", "check-and-deliver-deadlock"}});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 40s);
  // Nothing hung yet within 10 s: runs cut at the end are no verdict.
  EXPECT_EQ(bounded.exit_code, 0) << bounded.stdout_text << bounded.stderr_text;
  EXPECT_GE(bounded.summary.value("histories", 0), 1) << bounded.stdout_text;
  EXPECT_EQ(temp.left_behind(), std::vector<std::string>{});
}

// A product's hook-idle that sends its parent SIGUSR1, SIGTSTP, SIGALRM and the like ended (or
// stopped) the exploration; they are ignored, and it runs to its end.
TEST(Explorer, StraySignalsOfAProductDoNotEndIt) {
  const common::testing::ScratchDirectory temp("explore-test");
  const Exploration explored =
      run_explorer({"--vek", FAULTY_PRODUCT, "--seed", "4", "--seconds", "3", "--format", "json"},
                   temp.path(), {{"HOOK_CHAIN_FAULT", "idle-signals-its-parent"}});
  EXPECT_EQ(explored.exit_code, 0) << explored.stdout_text << explored.stderr_text;
  EXPECT_GE(explored.summary.value("histories", 0), 1) << explored.stdout_text;
  EXPECT_EQ(temp.left_behind(), std::vector<std::string>{});
}

struct InterruptCase {
  int signal_number;
  bool json;
};

// An interrupted exploration printed nothing: not its seed, nor the violation it was shrinking.
// Against a stand-in that takes 200 ms over each run, never raises .idle-ready and shows no
// message, every history violates; once a second home appears the first history has been judged,
// and the signal comes while its finding is shrunk, runs under way. The report names the seed, the
// histories and that violation, in the format chosen; every home is gone, and the explorer ends by
// the signal.
TEST(Explorer, InterruptedRunReportsWhatItFound) {
  for (const InterruptCase c : {InterruptCase{SIGINT, true}, InterruptCase{SIGTERM, false},
                                InterruptCase{SIGHUP, true}, InterruptCase{SIGQUIT, false}}) {
    SCOPED_TRACE(::sigabbrev_np(c.signal_number));
    const common::testing::ScratchDirectory temp("explore-test");
    std::vector<std::string> arguments = {"--vek", FAKE_PRODUCT, "--seed", "3", "--seconds", "120"};
    if (c.json) arguments.insert(arguments.end(), {"--format", "json"});
    common::child_process::Child explorer(
        {EXPLORER,
         arguments,
         {{"TMPDIR", temp.path().string()}, {"FAKE_PRODUCT_MODE", "nap 200"}},
         {"HOOK_CHAIN_KEEP_SANDBOX", "HOOK_CHAIN_FAULT", "HOOK_CHAIN_VEK"}});
    std::set<std::string> homes;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (homes.size() < 2 && std::chrono::steady_clock::now() < give_up) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(temp.path(), error))
        homes.insert(entry.path().filename().string());
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(homes.size(), 2u);
    ASSERT_EQ(::kill(explorer.pid(), c.signal_number), 0);
    const common::child_process::Result ended = explorer.finish("", 60s);
    EXPECT_EQ(ended.signal, c.signal_number) << ended.stdout_bytes << ended.stderr_bytes;
    const std::string name = std::string("SIG") + ::sigabbrev_np(c.signal_number);
    if (c.json) {
      Exploration read;
      std::istringstream lines(ended.stdout_bytes);
      for (std::string line; std::getline(lines, line);) {
        const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        if (object.is_discarded()) continue;
        if (object.value("type", "") == "violation") read.violations.push_back(object);
        if (object.value("type", "") == "summary") read.summary = object;
      }
      EXPECT_TRUE(names_kind(read, "marker")) << ended.stdout_bytes;
      EXPECT_EQ(read.summary.value("interrupted", ""), name) << ended.stdout_bytes;
      EXPECT_EQ(read.summary.value("seed", ""), "3");
      EXPECT_GE(read.summary.value("histories", 0), 1);
      EXPECT_GE(read.summary["violations"].value("marker", 0), 1);
    } else {
      EXPECT_NE(ended.stdout_bytes.find("violation: marker: "), std::string::npos)
          << ended.stdout_bytes;
      EXPECT_NE(ended.stdout_bytes.find("\nseed 3: "), std::string::npos) << ended.stdout_bytes;
      EXPECT_NE(ended.stdout_bytes.find("; interrupted by " + name + "\n"), std::string::npos)
          << ended.stdout_bytes;
    }
    EXPECT_EQ(temp.left_behind(), std::vector<std::string>{});
  }
}

TEST(Explorer, SetUpErrorsExitWithTwoAndOneLine) {
  const common::testing::ScratchDirectory temp("explore-test");
  const struct {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{"--vek", "/nonexistent/vek"},
       "hook_chain_explore: error: cannot run the product /nonexistent/vek (from --vek): No such "
       "file or directory\n"},
      {{"--vek", "/"},
       "hook_chain_explore: error: cannot run the product / (from --vek): not a regular file\n"},
      {{"--frobnicate"}, "hook_chain_explore: error: unknown option '--frobnicate' (see --help)\n"},
      {{"--seconds", "0"},
       "hook_chain_explore: error: invalid value '0' for --seconds: expected a whole number from "
       "1 to 86400\n"},
      {{"--format", "xml"},
       "hook_chain_explore: error: invalid value 'xml' for --format: expected human or json\n"},
      {{"--seed"}, "hook_chain_explore: error: option '--seed' requires a value\n"},
      {{"--replay", "1:1:4:q"},
       "hook_chain_explore: error: invalid history for --replay: unknown command letter in "
       "'q'\n"},
      // A number past its bound ended with "basic_string::_M_create".
      {{"--replay", "1:1:4:d0m1000000"},
       "hook_chain_explore: error: invalid history for --replay: the message must be 1 to "
       "999999, not '1000000'\n"},
      {{"--replay", "1:1:4:c0", "--concurrency", "2"},
       "hook_chain_explore: error: --concurrency cannot be given with --replay: the history "
       "holds its own\n"},
  };
  for (const auto& c : cases) {
    const Exploration refused = run_explorer(c.arguments, temp.path());
    EXPECT_EQ(refused.exit_code, 2) << c.line;
    EXPECT_EQ(refused.stderr_text, c.line);
    EXPECT_EQ(refused.stdout_text, "");
  }
  const Exploration help = run_explorer({"--help"}, temp.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.stdout_text.find("--no-stall"), std::string::npos);
  EXPECT_NE(help.stdout_text.find("--no-crash-point"), std::string::npos);
  EXPECT_NE(help.stdout_text.find("--no-failed-call"), std::string::npos);
  EXPECT_NE(help.stdout_text.find("--no-power-cut"), std::string::npos);
  EXPECT_NE(help.stdout_text.find("HOOK_CHAIN_VEK"), std::string::npos);
  const Exploration version = run_explorer({"--version"}, temp.path());
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.stdout_text.rfind("hook_chain_explore ", 0), 0u) << version.stdout_text;
  EXPECT_NE(help.stdout_text.find(version.stdout_text), std::string::npos);
}

// HOOK_CHAIN_VEK chooses the vek when --vek does not, and the summary names it and why; a name
// that is no executable file is one line and a set-up error. The seed is a JSON string, so one
// beyond 2^53 reads back whole.
// Where seccomp is refused, asking for faults at calls is a set-up error in one line, before any
// history; without them the exploration runs.
TEST(Explorer, FaultsAtCallsWithoutSeccompAreRefusedInOneLine) {
  const common::testing::ScratchDirectory temp("explore-test");
  const std::vector<std::string> no_seccomp = {WITHOUT_SYSCALLS, "seccomp", "EPERM"};
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--seconds", "1"},
        std::vector<std::string>{"--seconds", "1", "--no-crash-point"},
        std::vector<std::string>{"--replay", "1:1:4:c0tb3"}}) {
    const Exploration refused = run_explorer(arguments, temp.path(), {}, no_seccomp);
    EXPECT_EQ(refused.exit_code, 2) << refused.stderr_text;
    EXPECT_EQ(std::count(refused.stderr_text.begin(), refused.stderr_text.end(), '\n'), 1)
        << refused.stderr_text;
    EXPECT_TRUE(refused.stderr_text.starts_with(
        "hook_chain_explore: error: faults at system calls cannot be had here ("))
        << refused.stderr_text;
    EXPECT_EQ(refused.stdout_text, "");
  }
  const Exploration without =
      run_explorer({"--seconds", "1", "--no-crash-point", "--no-failed-call", "--no-power-cut",
                    "--format", "json"},
                   temp.path(), {}, no_seccomp);
  EXPECT_EQ(without.exit_code, 0) << without.stdout_text << without.stderr_text;
  ASSERT_TRUE(without.summary.is_object()) << without.stdout_text << without.stderr_text;
  EXPECT_EQ(without.summary.value("crash_points", -1), 0) << without.stdout_text;
  EXPECT_EQ(without.summary.value("failed_calls", -1), 0) << without.stdout_text;
  EXPECT_EQ(without.summary.value("power_cuts", -1), 0) << without.stdout_text;
  EXPECT_EQ(temp.left_behind(), std::vector<std::string>{});
}

TEST(Explorer, HookChainVekChoosesTheVekAndTheSummaryNamesIt) {
  const common::testing::ScratchDirectory temp("explore-test");
  // Without kills: the fault product without a fault hands on the real vek's reply only once the
  // real vek has ended, so a kill between the two loses a message that the real vek flagged (a
  // `lost` seen under load), which is no verdict on the choice of vek; so does a power cut, which
  // kills every run at once.
  const Exploration chosen = run_explorer({"--seed", "18446744073709551615", "--seconds", "1",
                                           "--no-kill", "--no-power-cut", "--format", "json"},
                                          temp.path(), {{"HOOK_CHAIN_VEK", FAULTY_PRODUCT}});
  EXPECT_EQ(chosen.exit_code, 0) << chosen.stdout_text << chosen.stderr_text;
  EXPECT_EQ(chosen.summary["vek"], FAULTY_PRODUCT);
  EXPECT_EQ(chosen.summary["vek_from"], "from HOOK_CHAIN_VEK");
  EXPECT_EQ(chosen.summary["seed"], "18446744073709551615");

  const Exploration missing =
      run_explorer({"--seconds", "1"}, temp.path(), {{"HOOK_CHAIN_VEK", "/nonexistent/vek"}});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.stderr_text,
            "hook_chain_explore: error: cannot run the product /nonexistent/vek (from "
            "HOOK_CHAIN_VEK): No such file or directory\n");
  EXPECT_EQ(temp.left_behind(), std::vector<std::string>{});
}

}  // namespace
}  // namespace explore
