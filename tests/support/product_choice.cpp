// The vek a run uses: HOOK_CHAIN_VEK when set, else the one built in (product_path.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/system_error.hpp"
#include "support/fixture_error.hpp"
#include "support/product_path.hpp"

namespace support {

namespace {

// settings.json holds the path as it stands, unescaped.
bool holds_unescaped_in_json(const std::string& path) {
  return std::ranges::none_of(path, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '"' || byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

ProductChoice chosen_product() {
  ProductChoice choice;
  // The suite never changes its own environment, so reading it from any thread is safe.
  if (const char* named = std::getenv(std::string(product_variable).c_str()); named != nullptr) {
    if (*named == '\0') {
      support::fail(std::string(product_variable) +
                    " is set but empty: name a vek executable, or unset it to run the built-in "
                    "vek (" +
                    built_in_product_path().string() + ")");
    }
    std::error_code error;
    choice.path = std::filesystem::absolute(named, error);
    if (error) support::fail(std::string(product_variable) + "=" + named + ": " + error.message());
    choice.reason = "from " + std::string(product_variable);
  } else {
    choice.path = built_in_product_path();
    choice.reason = "built in";
  }
  if (!holds_unescaped_in_json(choice.path.string())) {
    support::fail(
        "the vek's path cannot be written into settings.json unescaped (a quote or a "
        "control character): " +
        choice.path.string() + " (" + choice.reason + ")");
  }
  return choice;
}

std::filesystem::path product_executable_path() {
  return chosen_product().path;
}

std::string why_product_cannot_run(const std::filesystem::path& product) {
  struct stat info {};
  if (::stat(product.c_str(), &info) != 0) return common::error_text(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  // The effective ids decide whether exec may run it, as they do for the child.
  if (::faccessat(AT_FDCWD, product.c_str(), X_OK, AT_EACCESS) != 0)
    return common::error_text(errno);
  return {};
}

std::string product_choice_line(std::string_view program, const ProductChoice& choice) {
  return std::string(program) + " runs the vek at " + choice.path.string() + " (" + choice.reason +
         ")";
}

}  // namespace support
