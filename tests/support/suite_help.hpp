// The suite's closing paragraphs of --help: the vek it runs and the variables it reads itself.
#pragma once

#include <string>

namespace hook_chain {

// Names the product path of this program, so a user can see which vek a green run was against.
std::string suite_help();

}  // namespace hook_chain
