/*
 * Builds the seccomp filter that picks out system calls which change or sync files, and answers
 * lookups of such a call by number. One table feeds both, so a call that the filter reports by its
 * number is also found by the lookup. Most table entries are reported on their number alone; open,
 * openat and fcntl are first narrowed by the flags or command they carry. The program is assembled
 * with symbolic labels, whose jump distances are filled in once all instructions stand.
 */
#include "common/syscall_filter.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace common::syscall_trap {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#else
#error "the system call trap knows x86_64 and aarch64 only"
#endif

std::vector<TrappedCall> build_table() {
  // In the third field each letter stands for one argument in call order. The filter reads two
  // things from it: an 'o' marks open flags passed by value, and a leading 'p' puts them at
  // argument 1 rather than 2. openat2 has no 'o' because its flags lie in memory, which a seccomp
  // filter cannot read, so each openat2 is reported.
  std::vector<TrappedCall> calls = {
      {SYS_write, "write", "fxn", Effect::writes_fd},
      {SYS_writev, "writev", "fxn", Effect::writes_fd},
      {SYS_pwrite64, "pwrite64", "fxnn", Effect::writes_fd},
      {SYS_pwritev, "pwritev", "fxnnn", Effect::writes_fd},
      {SYS_pwritev2, "pwritev2", "fxnnnx", Effect::writes_fd},
      {SYS_ftruncate, "ftruncate", "fn", Effect::changes},
      {SYS_truncate, "truncate", "pn", Effect::changes},
      {SYS_fallocate, "fallocate", "fxnn", Effect::changes},
      {SYS_renameat, "renameat", "dpdp", Effect::changes},
      {SYS_renameat2, "renameat2", "dpdpx", Effect::changes},
      {SYS_unlinkat, "unlinkat", "dpx", Effect::changes},
      {SYS_mkdirat, "mkdirat", "dpm", Effect::changes},
      {SYS_linkat, "linkat", "dpdpx", Effect::changes},
      {SYS_openat, "openat", "dpom", Effect::changes},
      {SYS_openat2, "openat2", "dphn", Effect::changes},
      {SYS_fsync, "fsync", "f", Effect::syncs_fd},
      {SYS_fdatasync, "fdatasync", "f", Effect::syncs_fd},
      {SYS_sync_file_range, "sync_file_range", "fnnx", Effect::changes},
      {SYS_syncfs, "syncfs", "f", Effect::syncs_all},
      {SYS_sync, "sync", "", Effect::syncs_all},
      {SYS_msync, "msync", "xnx", Effect::syncs_mapping},
      {SYS_flock, "flock", "fx", Effect::changes},
      {SYS_fcntl, "fcntl", "fcx", Effect::changes},
  };
#if defined(SYS_open)
  // The calls that newer ABIs have only in their *at form.
  calls.insert(calls.end(), {
                                {SYS_open, "open", "pom", Effect::changes},
                                {SYS_creat, "creat", "pm", Effect::changes},
                                {SYS_rename, "rename", "pp", Effect::changes},
                                {SYS_unlink, "unlink", "p", Effect::changes},
                                {SYS_rmdir, "rmdir", "p", Effect::changes},
                                {SYS_mkdir, "mkdir", "pm", Effect::changes},
                                {SYS_link, "link", "pp", Effect::changes},
                            });
#endif
  return calls;
}

// A program with forward jumps to labels, resolved once it is whole.
class Program {
 public:
  // label_count sizes the array of positions, so it must stay last.
  enum Label { allow, notify, open_flags_1, open_flags_2, fcntl_lock, label_count };

  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  // If the accumulator equals `value`, go to `target`, else on.
  void jump_if_equal(std::uint32_t value, Label target) {
    // The position is noted before the instruction is appended, so code_.size() is the index the
    // jump is about to get. The side not listed here keeps distance 0, which means the next
    // instruction.
    pending_.push_back({code_.size(), target, true});
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
  }
  // If the accumulator differs from `value`, go to `target`, else on.
  void jump_unless_equal(std::uint32_t value, Label target) {
    pending_.push_back({code_.size(), target, false});
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
  }
  // If any of `bits` is set, go to `target`, else to `otherwise`.
  void jump_if_any(std::uint32_t bits, Label target, Label otherwise) {
    // Two entries for one instruction: the first fills its true side, the second its false side,
    // so nothing falls through.
    pending_.push_back({code_.size(), target, true});
    pending_.push_back({code_.size(), otherwise, false});
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 0));
  }
  void ret(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  // A label names the next instruction to be appended, so place() comes right before the code it
  // marks.
  void place(Label label) { labels_[label] = code_.size(); }

  std::vector<sock_filter> finish() {
    for (const auto& jump : pending_) {
      // BPF counts from the instruction after the jump: from 1 to a label at 43 the distance is
      // 41. A label at or before the jump would wrap around in this unsigned arithmetic, hence the
      // separate test below; it also catches a label never placed, whose position is still 0.
      // Distances are stored in 8 bits, so 255 is the furthest reach.
      const std::size_t offset = labels_[jump.target] - jump.at - 1;
      if (labels_[jump.target] <= jump.at || offset > 255) {
        throw std::logic_error("seccomp program: jump out of reach");
      }
      (jump.when_true ? code_[jump.at].jt : code_[jump.at].jf) = static_cast<std::uint8_t>(offset);
    }
    return code_;
  }

 private:
  struct Jump {
    std::size_t at;
    Label target;
    bool when_true;
  };
  std::vector<sock_filter> code_;
  std::vector<Jump> pending_;
  std::size_t labels_[label_count] = {};
};

// The low half of argument `index`: flags and commands are ints.
std::uint32_t low_half_of_argument(int index) {
  // Arguments are 64 bits wide while a filter loads 32, and in little-endian order the low half
  // comes first. Argument 1 is thus read at 16 + 8 = 24.
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index);
}

}  // namespace

const std::vector<TrappedCall>& trapped_calls() {
  // Built on the first call and kept until the program ends, so references to it stay good.
  static const std::vector<TrappedCall> calls = build_table();
  return calls;
}

std::optional<TrappedCall> trapped_call(int number) {
  for (const TrappedCall& call : trapped_calls()) {
    if (call.number == number) return call;
  }
  return std::nullopt;
}

std::vector<sock_filter> trap_program() {
  Program program;
  program.load(offsetof(seccomp_data, arch));
  // Call numbers mean something only within one architecture, so this test precedes any comparison
  // of numbers.
  program.jump_unless_equal(native_arch, Program::allow);
  // Comparisons leave the accumulator alone, so this one load serves the whole table.
  program.load(offsetof(seccomp_data, nr));
  for (const TrappedCall& call : trapped_calls()) {
    const auto number = static_cast<std::uint32_t>(call.number);
    if (call.arguments.find('o') != std::string_view::npos) {
      // The open flags are argument 1 of open, argument 2 of openat.
      program.jump_if_equal(
          number, call.arguments[0] == 'p' ? Program::open_flags_1 : Program::open_flags_2);
    } else if (call.number == SYS_fcntl) {
      program.jump_if_equal(number, Program::fcntl_lock);
    } else {
      program.jump_if_equal(number, Program::notify);
    }
  }
  // A number that matched nothing ends here; without this return it would run on into the flag
  // checks.
  program.ret(SECCOMP_RET_ALLOW);
  // Every jump goes forward: the calls that look at an argument first, the two answers last.
  program.place(Program::open_flags_1);
  program.load(low_half_of_argument(1));
  program.jump_if_any(changing_open_flags, Program::notify, Program::allow);
  program.place(Program::open_flags_2);
  program.load(low_half_of_argument(2));
  program.jump_if_any(changing_open_flags, Program::notify, Program::allow);
  program.place(Program::fcntl_lock);
  program.load(low_half_of_argument(1));
  for (const int command : {F_SETLK, F_SETLKW, F_OFD_SETLK, F_OFD_SETLKW}) {
    program.jump_if_equal(static_cast<std::uint32_t>(command), Program::notify);
  }
  // Must directly follow the lock commands: an fcntl with any other command falls through to here.
  program.place(Program::allow);
  program.ret(SECCOMP_RET_ALLOW);
  program.place(Program::notify);
  // The caller stays stopped in its call until the listener answers.
  program.ret(SECCOMP_RET_USER_NOTIF);
  return program.finish();
}

}  // namespace common::syscall_trap
