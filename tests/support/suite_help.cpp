#include "suite_help.hpp"

#include <string_view>

#include "harness/check.hpp"
#include "product_path.hpp"

namespace hook_chain {

namespace {

// The variables the suite reads itself.
constexpr std::string_view suite_environment_help =
    R"(Environment the suite reads besides the harness's own:
    HOOK_CHAIN_KEEP_SANDBOX
                       set to anything but 0: the sandbox home of each failed test is kept,
                       not removed, and its path is printed with the state at failure
                       (an interrupted run keeps them too, and names them)
    TMPDIR             where sandbox homes are made
)";

}  // namespace

std::string suite_help() {
  std::string text = "The vek this suite runs:\n    ";
  try {
    text += product_executable_path().string();
  } catch (const harness::Failure& failure) {
    // The installed suite works its vek's place out at run time; say why it cannot.
    text += "none: " + failure.message();
  }
  text += "\n\n";
  text += suite_environment_help;
  return text;
}

}  // namespace hook_chain
