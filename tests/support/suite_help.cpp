/*
 * Turns the outcome of chosen_product() into text for the user: the closing part of the help, and
 * the line or error written before a run. Both functions ask for the choice themselves and catch
 * its FixtureError. The help then prints the reason and carries on, while name_the_vek returns
 * false. The environment list is fixed text, so a variable added elsewhere must be added here by
 * hand.
 */
#include "support/suite_help.hpp"

#include <string_view>

#include "support/fixture_error.hpp"
#include "support/product_path.hpp"

#ifndef HOOK_CHAIN_VERSION
#error "HOOK_CHAIN_VERSION must hold the project's version (tests/support/CMakeLists.txt)"
#endif

namespace support {

namespace {

// Every variable the suite reads, the harness's own among them.
constexpr std::string_view suite_environment_help =
    R"(Environment:
    HOOK_CHAIN_VEK     the vek to run instead of the built-in one; a path that is not an
                       executable regular file fails the run before any test starts
    HOOK_CHAIN_TEST_THREADS
                       number of worker threads when --test-threads is not given (a
                       positive integer)
    HOOK_CHAIN_NOCAPTURE
                       set to anything but 0: as --no-capture
    HOOK_CHAIN_BOOTSTRAP
                       set: -Z unstable-options is accepted
    HOOK_CHAIN_BACKTRACE
                       set to anything but 0: failure reports carry a backtrace
    HOOK_CHAIN_KEEP_SANDBOX
                       set to anything but 0: the sandbox home of each failed test is kept,
                       not removed, and its path is printed with the state at failure
                       (an interrupted run keeps them too, and names them)
    TMPDIR             where sandbox homes are made
)";

}  // namespace

std::string suite_help() {
  // HOOK_CHAIN_VERSION must expand to a quoted literal, because it is joined to its neighbours at
  // compile time.
  std::string text = "This is hook_chain " HOOK_CHAIN_VERSION ".\n\nThe vek this suite runs:\n    ";
  try {
    // Called before anything is appended, so on a throw "none: " directly follows the indent.
    const ProductChoice choice = chosen_product();
    text += choice.path.string();
    text += "\n    (" + choice.reason + ")";
  } catch (const FixtureError& failure) {
    // The installed suite works its vek's place out at run time; say why it cannot.
    text += "none: " + failure.message();
  }
  text += "\n\n";
  text += suite_environment_help;
  return text;
}

bool name_the_vek(std::ostream& err) {
  try {
    const ProductChoice choice = chosen_product();
    // The choice is recognised by the exact text of its reason: reworded in chosen_product(), the
    // built-in vek would be checked here too.
    if (choice.reason != "built in") {
      // An empty answer means the vek can run.
      if (const std::string why = why_product_cannot_run(choice.path); !why.empty()) {
        err << "error: " << product_variable << " names " << choice.path.string()
            << ", which is not an executable regular file: " << why << '\n';
        return false;
      }
    }
    err << product_choice_line("hook_chain", choice) << '\n';
    return true;
  } catch (const FixtureError& failure) {
    err << "error: " << failure.message() << '\n';
    return false;
  }
}

}  // namespace support
