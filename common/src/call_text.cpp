/*
 * Renders one trapped system call as a line of text. Each letter of the call's argument string
 * picks how the register at the same position is shown, so the letters must stand in the order of
 * the call's parameters. Numbers are formatted directly, while paths, descriptor targets and the
 * openat2 structure are looked up through the pid, so that process must still exist with its
 * memory and descriptors as they were at the call. A failed lookup shortens the text or leaves a
 * marker in it.
 */
#include "call_text.hpp"

#include <fcntl.h>
#include <linux/openat2.h>

#include <cstdio>
#include <cstring>

#include "common/system_error.hpp"
#include "common/visible_text.hpp"
#include "target_memory.hpp"

namespace common::syscall_trap {

namespace {

// Longer paths are cut: the text names a call, it does not copy the process's memory.
constexpr std::size_t shown_path_bytes = 512;

std::string quoted(std::string_view bytes) {
  return '"' + common::visible_text(bytes, common::LineBreaks::escaped) + '"';
}

std::string descriptor_text(pid_t pid, std::uint64_t value) {
  // The register is 64 bits wide but a descriptor is an int, so only the low half counts:
  // 0xffffff9c becomes -100.
  const int fd = static_cast<int>(value);
  std::string text = std::to_string(fd);
  if (const std::string target = descriptor_target(pid, fd); !target.empty()) {
    text += " <" + common::visible_text(target, common::LineBreaks::escaped) + ">";
  }
  return text;
}

std::string open_flags_text(std::uint64_t value) {
  const int flags = static_cast<int>(value);
  std::string text;
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      text = "O_WRONLY";
      break;
    case O_RDWR:
      text = "O_RDWR";
      break;
    default:
      text = "O_RDONLY";
  }
  // Order matters: O_SYNC contains the O_DSYNC bit, so it is tried first and takes that bit out of
  // `rest`, or both would be named.
  const struct {
    int bit;
    const char* name;
  } named[] = {{O_CREAT, "O_CREAT"},   {O_EXCL, "O_EXCL"},         {O_TRUNC, "O_TRUNC"},
               {O_APPEND, "O_APPEND"}, {O_NONBLOCK, "O_NONBLOCK"}, {O_SYNC, "O_SYNC"},
               {O_DSYNC, "O_DSYNC"},   {O_CLOEXEC, "O_CLOEXEC"},   {O_TMPFILE, "O_TMPFILE"}};
  int rest = flags & ~O_ACCMODE;
  for (const auto& flag : named) {
    // All bits must match, since O_TMPFILE includes O_DIRECTORY: a plain O_DIRECTORY is not named
    // but stays in `rest` and ends up in the hex tail.
    if ((rest & flag.bit) == flag.bit) {
      text += std::string("|") + flag.name;
      rest &= ~flag.bit;
    }
  }
  if (rest != 0) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "|0x%x", rest);
    text += hex;
  }
  return text;
}

std::string fcntl_command_text(std::uint64_t value) {
  switch (static_cast<int>(value)) {
    case F_SETLK:
      return "F_SETLK";
    case F_SETLKW:
      return "F_SETLKW";
    case F_OFD_SETLK:
      return "F_OFD_SETLK";
    case F_OFD_SETLKW:
      return "F_OFD_SETLKW";
    default:
      return std::to_string(static_cast<int>(value));
  }
}

std::string argument_text(char kind, pid_t pid, std::uint64_t value) {
  char buffer[32];
  switch (kind) {
    case 'f':
      return descriptor_text(pid, value);
    case 'd':
      // Unlike 'f', this kind may hold AT_FDCWD, which is no open descriptor and has no target to
      // look up.
      if (static_cast<int>(value) == AT_FDCWD) return "AT_FDCWD";
      return descriptor_text(pid, value);
    case 'p': {
      int error = 0;
      const auto path = read_target_string(pid, value, shown_path_bytes, error);
      if (!path) return "<unreadable: " + common::error_text(error) + ">";
      return quoted(*path);
    }
    case 'o':
      return open_flags_text(value);
    case 'h': {
      const auto how = read_target_bytes(pid, value, sizeof(open_how));
      if (!how) return "<unreadable>";
      open_how parsed{};
      // Copied out rather than cast, because the bytes read need not be aligned for an open_how.
      std::memcpy(&parsed, how->data(), sizeof parsed);
      char mode[16];
      std::snprintf(mode, sizeof mode, "0%llo", static_cast<unsigned long long>(parsed.mode));
      return "{" + open_flags_text(parsed.flags) + ", " + mode + "}";
    }
    case 'm':
      // Octal with a leading zero, as modes are written in C: 420 gives "0644".
      std::snprintf(buffer, sizeof buffer, "0%llo", static_cast<unsigned long long>(value));
      return buffer;
    case 'x':
      std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
      return buffer;
    case 'c':
      return fcntl_command_text(value);
    default:
      return std::to_string(static_cast<long long>(value));
  }
}

}  // namespace

std::string call_text(const TrappedCall& call, pid_t pid, const seccomp_data& data) {
  std::string text(call.name);
  text += '(';
  // seccomp_data carries six argument registers, so further letters would read past the array.
  for (std::size_t index = 0; index < call.arguments.size() && index < 6; ++index) {
    if (index > 0) text += ", ";
    text += argument_text(call.arguments[index], pid, data.args[index]);
  }
  text += ')';
  return text;
}

}  // namespace common::syscall_trap
