#include "suite_help.hpp"

#include "harness/check.hpp"
#include "keep_sandbox.hpp"
#include "product_path.hpp"

namespace hook_chain {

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
