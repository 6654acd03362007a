// Stands in for an interrupted suite: makes two sandbox homes, prints their paths, then starts a
// product (the fake, told to sleep after writing its pid to argv[1]) and waits for it.
#include <iostream>

#include "files.hpp"
#include "perch.hpp"
#include "product.hpp"
#include "sandbox.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const hook_chain::SandboxHome idle = hook_chain::setup_sandbox_home();
  const hook_chain::SandboxHome busy = hook_chain::setup_sandbox_home();
  std::cout << idle.path().string() << '\n' << busy.path().string() << std::endl;
  hook_chain::write_file(busy.path() / ".fake-product-mode", std::string("sleep ") + argv[1]);
  hook_chain::register_agent(busy.path(), "busy-agent", "test-session-busy-001");
  hook_chain::run_hook_check(busy.path(), "test-session-busy-001");
  return 1;  // the product never ends on its own
}
