// Stands in for an interrupted suite. With a pid file argument: makes two sandbox homes, prints
// their paths, then starts a product (the fake, told to sleep after writing its pid to argv[1])
// and waits for it. With "--lay-fixtures": four threads lay homes and fixtures without end, so a
// signal lands in the middle of a fixture step. With "--stuck-query": prints the path of a home
// whose spool's `messages` is an endless recursive view, then counts its rows. With "--harness
// ARGS...": runs a registry of three tests under the harness with ARGS: one fails (its product
// ran), one passes, one runs a product that sleeps after writing its pid to $HELPER_PID_FILE.
// "--lay-fixtures-in-background" lays them the same way with released homes removed in the
// background. "--release-in-background N STATUS" releases N homes with a spool each to the
// background removal, then exits with STATUS at once (through std::exit unless STATUS is 0).
// "--signal-during-removals N" does the same with a shutdown step, ahead of the removals' own,
// that sends the program SIGTERM, and shuts down as run_tests would.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <latch>
#include <string_view>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "common/sqlite.hpp"
#include "harness/check.hpp"
#include "harness/interrupt.hpp"
#include "harness/run.hpp"
#include "support/files.hpp"
#include "support/perch.hpp"
#include "support/product.hpp"
#include "support/sandbox.hpp"
#include "support/spool_store.hpp"
#include "support/suite_help.hpp"

namespace {

// The workers start together: under ThreadSanitizer a signal that lands on a thread still
// starting is lost, so none starts once the first fixture has installed the interrupt handler.
void lay_fixtures_forever(std::latch& all_started) {
  all_started.arrive_and_wait();
  for (;;) {
    const support::SandboxHome home = support::setup_sandbox_home();
    const auto perch = support::register_agent(home.path(), "busy-agent", "session");
    support::write_file(perch / ".has-messages", "");
    auto spool = support::SpoolStore::open(home.path(), support::spool_path(perch));
    spool.create_table();
    spool.seed_pending_message();
  }
}

// A count that waits on the product: another connection holds the spool's exclusive lock, so the
// read stays in SQLite's busy wait. Whatever the count ends in, the helper stays until it is
// signalled.
void count_without_end() {
  const support::SandboxHome home = support::setup_sandbox_home();
  const auto perch = support::register_agent(home.path(), "stuck-agent", "session");
  common::sqlite::Connection product(support::spool_path(perch),
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  product.execute("CREATE TABLE messages (delivered INTEGER); BEGIN EXCLUSIVE;");
  auto spool = support::SpoolStore::open_to_read(home.path(), support::spool_path(perch));
  std::cout << home.path().string() << std::endl;
  try {
    spool.count_delivered();
  } catch (...) {
  }
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

void fails_first() {
  const support::SandboxHome home = support::setup_sandbox_home();
  support::write_file(home.path() / ".fake-product-mode", "exit 3");
  const auto run = support::run_hook_check(home.path(), "s");
  harness::check_eq(run.exit_code, 0, "the product should exit 0");
}

void passes_second() {}

void hangs_third() {
  const support::SandboxHome home = support::setup_sandbox_home();
  const char* pid_file = std::getenv("HELPER_PID_FILE");
  support::write_file(home.path() / ".fake-product-mode",
                      std::string("sleep ") + (pid_file != nullptr ? pid_file : ""));
  support::run_hook_check(home.path(), "s");
}

int release_in_background(int homes, int status) {
  support::remove_released_homes_in_background();
  for (int i = 0; i < homes; ++i) {
    const support::SandboxHome home = support::setup_sandbox_home();
    const auto perch = support::register_agent(home.path(), "released-agent", "session");
    auto spool = support::SpoolStore::open(home.path(), support::spool_path(perch));
    spool.create_table();
    spool.seed_pending_message();
  }
  if (status != 0) std::exit(status);  // as the harness ends a failing run
  return 0;
}

int signal_during_removals(int homes) {
  harness::on_shutdown([] { ::kill(::getpid(), SIGTERM); });
  support::remove_released_homes_in_background();
  for (int i = 0; i < homes; ++i) {
    const support::SandboxHome home = support::setup_sandbox_home();
    const auto perch = support::register_agent(home.path(), "released-agent", "session");
    auto spool = support::SpoolStore::open(home.path(), support::spool_path(perch));
    spool.create_table();
    spool.seed_pending_message();
  }
  harness::shutdown();
  return 0;
}

int run_harness(int argc, char** argv) {
  static const harness::TestDescriptor registry[] = {
      {.name = "fails_first", .kind = harness::TestKind::integration, .run = fails_first},
      {.name = "passes_second", .kind = harness::TestKind::integration, .run = passes_second},
      {.name = "hangs_third", .kind = harness::TestKind::integration, .run = hangs_third},
  };
  harness::RunContext context;
  context.args.push_back(argv[0]);
  for (int i = 2; i < argc; ++i)
    context.args.push_back(argv[i]);
  context.env = {{"HOOK_CHAIN_BOOTSTRAP", "1"}};  // lets -Z unstable-options through
  context.out = &std::cout;
  context.err = &std::cerr;
  context.variable_prefix = support::suite_variable_prefix;
  return harness::run_tests(registry, context);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view mode = argv[1];
  if (mode == "--harness") return run_harness(argc, argv);
  if (mode == "--signal-during-removals" && argc == 3) {
    return signal_during_removals(std::atoi(argv[2]));
  }
  if (mode == "--release-in-background" && argc == 4) {
    return release_in_background(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  if (mode == "--lay-fixtures-in-background") support::remove_released_homes_in_background();
  if (mode == "--lay-fixtures" || mode == "--lay-fixtures-in-background" ||
      mode == "--stuck-query") {
    constexpr int layers = 4;
    std::latch all_started(layers);
    std::vector<std::jthread> workers;
    if (mode == "--stuck-query") {
      workers.emplace_back(count_without_end);
    } else {
      for (int i = 0; i < layers; ++i)
        workers.emplace_back(lay_fixtures_forever, std::ref(all_started));
    }
    return 1;  // the workers never end on their own
  }
  const support::SandboxHome idle = support::setup_sandbox_home();
  const support::SandboxHome busy = support::setup_sandbox_home();
  std::cout << idle.path().string() << '\n' << busy.path().string() << std::endl;
  support::write_file(busy.path() / ".fake-product-mode", std::string("sleep ") + argv[1]);
  support::register_agent(busy.path(), "busy-agent", "test-session-busy-001");
  support::run_hook_check(busy.path(), "s");
  return 1;  // the product never ends on its own
}
