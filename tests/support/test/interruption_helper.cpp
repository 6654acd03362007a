// Stands in for an interrupted suite. With a pid file argument: makes two sandbox homes, prints
// their paths, then starts a product (the fake, told to sleep after writing its pid to argv[1])
// and waits for it. With "--lay-fixtures": four threads lay homes and fixtures without end, so a
// signal lands in the middle of a fixture step.
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "files.hpp"
#include "perch.hpp"
#include "product.hpp"
#include "sandbox.hpp"
#include "spool_store.hpp"

namespace {

void lay_fixtures_forever() {
  for (;;) {
    const hook_chain::SandboxHome home = hook_chain::setup_sandbox_home();
    const auto perch = hook_chain::register_agent(home.path(), "busy-agent", "session");
    hook_chain::write_file(perch / ".has-messages", "");
    auto spool = hook_chain::SpoolStore::open(home.path(), hook_chain::spool_path(perch));
    spool.create_table();
    spool.seed_pending_message();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::string_view(argv[1]) == "--lay-fixtures") {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 4; ++i)
      workers.emplace_back(lay_fixtures_forever);
    return 1;  // the workers never end on their own
  }
  const hook_chain::SandboxHome idle = hook_chain::setup_sandbox_home();
  const hook_chain::SandboxHome busy = hook_chain::setup_sandbox_home();
  std::cout << idle.path().string() << '\n' << busy.path().string() << std::endl;
  hook_chain::write_file(busy.path() / ".fake-product-mode", std::string("sleep ") + argv[1]);
  hook_chain::register_agent(busy.path(), "busy-agent", "test-session-busy-001");
  hook_chain::run_hook_check(busy.path(), "test-session-busy-001");
  return 1;  // the product never ends on its own
}
