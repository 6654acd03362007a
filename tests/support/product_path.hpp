// Which vek a program runs: the one named by HOOK_CHAIN_VEK when that is set, else the one built
// into the program (fixed when it is built, or found beside the installed program).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// The variable that names another vek at run time, so that trying a vek costs no build.
inline constexpr std::string_view product_variable = "HOOK_CHAIN_VEK";

// The product executable's path, fixed when the program that links product_path.cpp (or
// relocated_product_path.cpp) is built.
std::filesystem::path built_in_product_path();

// The vek a run uses and why it is that one.
struct ProductChoice {
  std::filesystem::path path;
  std::string reason;  // "from HOOK_CHAIN_VEK" or "built in"
};

// HOOK_CHAIN_VEK (made absolute against the working directory) when set, else the built-in vek.
// Fails the calling test (support::FixtureError) when the variable is set but empty, or when the
// path cannot be written into settings.json unescaped. Does not look at the file itself: a product
// that is missing shows when a run tries to start it.
ProductChoice chosen_product();

// chosen_product().path: what every product run and every sandbox home's settings use.
std::filesystem::path product_executable_path();

// Empty when `product` is an executable regular file (following links); else why it is not, in
// the system's words where it has them.
std::string why_product_cannot_run(const std::filesystem::path& product);

// One line for standard error before a run: "hook_chain runs the vek at PATH (REASON)".
std::string product_choice_line(std::string_view program, const ProductChoice& choice);

}  // namespace support
