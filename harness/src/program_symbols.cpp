/*
 * Turns an address in the running program into a mangled function name and an offset, using the
 * ELF symbol table of a file on disk. read() loads the section headers, the symbol table and the
 * string table it links to, and keeps the defined functions sorted; function_at() binary-searches
 * them. A file that cannot be opened or parsed gives an object without functions, whose lookups
 * return nullopt. The returned names point into the object's string table, so they must not
 * outlive it.
 */
#include "program_symbols.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "common/unique_fd.hpp"

namespace harness {

namespace {

// A table larger than this is not read: a backtrace is not worth that much memory.
constexpr std::uint64_t max_table_bytes = std::uint64_t{256} << 20;

// pread may deliver fewer bytes than asked for, so this loops until `size` is reached. End of file
// before that counts as failure.
bool read_exactly(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool read_section(int fd, const Elf64_Shdr& section, std::uint64_t file_size, std::string& into) {
  // The offset is tested first so that the subtraction cannot wrap. In a 1000-byte file, a section
  // at offset 900 may hold 100 bytes but not 101.
  if (section.sh_size > max_table_bytes || section.sh_offset > file_size ||
      section.sh_size > file_size - section.sh_offset) {
    return false;
  }
  into.resize(section.sh_size);
  return read_exactly(fd, into.data(), into.size(), section.sh_offset);
}

// The main program comes first in the loader's list, with its load bias (0 unless it is
// position-independent).
std::uintptr_t main_program_bias() {
  std::uintptr_t bias = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
        // A nonzero result ends the iteration, so later libraries do not overwrite the bias.
        return 1;
      },
      &bias);
  return bias;
}

}  // namespace

const ProgramSymbols& ProgramSymbols::of_this_program() {
  static const ProgramSymbols symbols = read("/proc/self/exe", main_program_bias());
  return symbols;
}

ProgramSymbols ProgramSymbols::read(const char* path, std::uintptr_t load_bias) {
  ProgramSymbols symbols;
  symbols.load_bias_ = load_bias;
  const common::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return symbols;
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return symbols;
  const auto file_size = static_cast<std::uint64_t>(end);

  Elf64_Ehdr header{};
  // Headers are read straight into an array of Elf64_Shdr, so the file's entry size must match
  // that struct, and the whole array must fit between e_shoff and the end of the file.
  if (!read_exactly(fd.get(), &header, sizeof header, 0) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shoff > file_size ||
      header.e_shnum > (file_size - header.e_shoff) / sizeof(Elf64_Shdr)) {
    return symbols;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!read_exactly(fd.get(), sections.data(), sections.size() * sizeof(Elf64_Shdr),
                    header.e_shoff)) {
    return symbols;
  }
  const auto table = std::find_if(sections.begin(), sections.end(),
                                  [](const Elf64_Shdr& s) { return s.sh_type == SHT_SYMTAB; });
  // For a symbol table, sh_link is the index of its string table; it is checked here before it
  // indexes `sections` below.
  if (table == sections.end() || table->sh_link >= sections.size()) return symbols;

  std::string entries;
  if (!read_section(fd.get(), *table, file_size, entries) ||
      !read_section(fd.get(), sections[table->sh_link], file_size, symbols.names_)) {
    // A failed read may leave names_ resized and partly filled.
    symbols.names_.clear();
    return symbols;
  }
  for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= entries.size(); at += sizeof(Elf64_Sym)) {
    Elf64_Sym symbol{};
    // Copied out because the character buffer promises no alignment for Elf64_Sym.
    std::memcpy(&symbol, entries.data() + at, sizeof symbol);
    if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF ||
        symbol.st_value == 0 || symbol.st_name >= symbols.names_.size()) {
      continue;
    }
    symbols.functions_.push_back({symbol.st_value, symbol.st_size, symbol.st_name});
  }
  std::sort(symbols.functions_.begin(), symbols.functions_.end(),
            [](const Function& a, const Function& b) { return a.start < b.start; });
  return symbols;
}

std::optional<FunctionAt> ProgramSymbols::function_at(std::uintptr_t address) const {
  if (address < load_bias_) return std::nullopt;
  const std::uintptr_t linked = address - load_bias_;
  // Finds the first function starting after the address; the one before it is the candidate. With
  // bias 0x1000 and a function at 0x200 of size 0x80, address 0x1250 becomes 0x250 and gives
  // offset 0x50.
  auto after = std::upper_bound(functions_.begin(), functions_.end(), linked,
                                [](std::uintptr_t a, const Function& f) { return a < f.start; });
  if (after == functions_.begin()) return std::nullopt;
  const Function& function = *std::prev(after);
  // An address in a gap between functions has no name. A symbol of size 0 counts as one byte, so
  // it matches only at its exact start.
  if (linked - function.start >= std::max<std::uintptr_t>(function.size, 1)) return std::nullopt;
  // The table ends every name with a NUL, and read() kept only names that start inside it.
  return FunctionAt{std::string_view(names_.c_str() + function.name), linked - function.start};
}

}  // namespace harness
