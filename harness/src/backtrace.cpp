#include "backtrace.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "harness/check.hpp"
#include "harness/failure_translation.hpp"
#include "program_symbols.hpp"

namespace harness {
namespace {

std::atomic<bool> backtraces_on{false};

struct FreeDeleter {
  void operator()(void* block) const noexcept { std::free(block); }
};

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, FreeDeleter> readable(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status));
  return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

// backtrace_symbols() gives "object(mangled+0x1f) [0x4011]", with a name only for what the
// dynamic loader exports, and only "[0x4011]" in a wholly static program. The program's own
// functions are named from its symbol table instead: "object(name+0x1f) [0x4011]", or
// "name+0x1f [0x4011]" where the frame had no parentheses; demangled.
std::string readable_frame(std::string_view frame, void* address) {
  const auto open = frame.find('(');
  const auto close = frame.find(')', open == std::string_view::npos ? 0 : open);
  // A return address points just past its call, which may be the last byte of the function.
  const auto return_address = reinterpret_cast<std::uintptr_t>(address);
  if (const auto function = ProgramSymbols::of_this_program().function_at(return_address - 1)) {
    char offset[24];
    std::snprintf(offset, sizeof offset, "+0x%jx",
                  static_cast<std::uintmax_t>(function->offset + 1));
    const std::string named = demangle(std::string(function->mangled_name).c_str()) + offset;
    if (open == std::string_view::npos || close == std::string_view::npos) {
      return named + " " + std::string(frame);
    }
    return std::string(frame.substr(0, open + 1)) + named + std::string(frame.substr(close));
  }
  const auto plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  const std::string mangled(frame.substr(open + 1, plus - open - 1));
  return std::string(frame.substr(0, open + 1)) + demangle(mangled.c_str()) +
         std::string(frame.substr(plus));
}

}  // namespace

void set_backtraces_enabled(bool enabled) noexcept {
  backtraces_on.store(enabled);
}

bool backtraces_enabled() noexcept {
  return backtraces_on.load();
}

std::string readable_type_name(const std::type_info& type) {
  return demangle(type.name());
}

std::string backtrace_if_enabled() {
  if (!backtraces_enabled()) return {};
  std::array<void*, 64> frames{};
  const int depth = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::unique_ptr<char*, FreeDeleter> symbols(::backtrace_symbols(frames.data(), depth));
  std::string text = "stack backtrace:\n";
  // Frame 0 is this function, of no use to the reader.
  for (int index = 1; index < depth; ++index) {
    text += "  ";
    text += std::to_string(index - 1);
    text += ": ";
    text += symbols ? readable_frame(symbols.get()[index], frames[index]) : std::string("?");
    text += '\n';
  }
  return text;
}

}  // namespace harness
