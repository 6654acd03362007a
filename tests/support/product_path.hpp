// The product executable's path, fixed when the program that links product_path.cpp is built.
#pragma once

#include <filesystem>

namespace hook_chain {

std::filesystem::path product_executable_path();

}  // namespace hook_chain
