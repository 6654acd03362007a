// The program's own function names, read from the symbol table in its file, so that a backtrace
// names them without the program exporting its symbols to the dynamic loader (which every start
// would pay for, and which a wholly static program has no loader for).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

struct FunctionAt {
  std::string_view mangled_name;
  std::uintptr_t offset = 0;  // of the address into the function
};

class ProgramSymbols {
 public:
  // The table of the running program (/proc/self/exe), read at the first call. A program whose
  // table cannot be read (a stripped one, say) has no names.
  static const ProgramSymbols& of_this_program();

  // Reads the ELF file `path`, whose code lies `load_bias` bytes above its link-time addresses.
  static ProgramSymbols read(const char* path, std::uintptr_t load_bias);

  // The function whose code holds `address`, if the table names one.
  std::optional<FunctionAt> function_at(std::uintptr_t address) const;

 private:
  struct Function {
    std::uintptr_t start = 0;
    std::uintptr_t size = 0;
    std::uint32_t name = 0;  // offset into names_
  };
  std::vector<Function> functions_;  // by start
  std::string names_;                // the string table, as the file holds it
  std::uintptr_t load_bias_ = 0;
};

}  // namespace harness
