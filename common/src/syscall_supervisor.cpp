#include "common/syscall_supervisor.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "call_text.hpp"
#include "common/blocked_signals.hpp"
#include "common/syscall_filter.hpp"
#include "common/system_error.hpp"
#include "target_memory.hpp"

namespace common::syscall_trap {

struct Supervisor::State {
  common::UniqueFd listener;
  common::UniqueFd stop;  // an eventfd: readable once finish() asks the thread to end
  Plan plan;
  common::DurableFiles* durable = nullptr;
  std::function<void()> on_crash_point;
  std::atomic<bool> reached{false};

  // The thread's own until it is joined.
  Outcome outcome;
  std::uint64_t failed_kind_seen = 0;
  bool crash_armed = false;  // "after N": call N ran, the next one is held
  bool holding = false;      // the crash point was reached: nothing more is answered
  std::vector<common::OpenedFile> pending_sync_writes;
  std::jthread thread;

  void note_error(std::string text) { outcome.errors.push_back(std::move(text)); }

  bool still_valid(std::uint64_t id) const {
    return ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
  }

  Call name_call(const seccomp_notif& notification, const TrappedCall& call) const {
    const auto pid = static_cast<pid_t>(notification.pid);
    Call named{outcome.calls, pid, std::string(call.name),
               common::syscall_trap::call_text(call, pid, notification.data)};
    // What was read belongs to the call only if the process is still stopped at it.
    if (!still_valid(notification.id)) named.text += " (process gone while it was read)";
    return named;
  }

  void respond(std::uint64_t id, int error) {
    seccomp_notif_resp response{};
    response.id = id;
    if (error == 0) {
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      response.error = -error;
    }
    while (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &response) != 0) {
      if (errno == EINTR) continue;
      if (errno != ENOENT) note_error("answering a trapped call: " + common::error_text(errno));
      return;  // ENOENT: the process died while stopped
    }
  }

  void hold(CrashReached how) {
    outcome.crash = how;
    holding = true;
    reached = true;
    // The held call must stay held whatever the callback does.
    try {
      if (on_crash_point) on_crash_point();
    } catch (const std::exception& error) {
      note_error(std::string("at the crash point: ") + error.what());
    }
  }

  // The O_SYNC writes let run since the last notification are done by now.
  void record_sync_writes() {
    for (const auto& file : pending_sync_writes) {
      try {
        durable->record(file);
      } catch (const std::exception& error) {
        note_error(std::string("recording a synchronous write: ") + error.what());
      }
    }
    pending_sync_writes.clear();
  }

  // The sync this call makes, recorded while the process is stopped before it.
  void record_durability(const seccomp_notif& notification, const TrappedCall& call) {
    const auto pid = static_cast<pid_t>(notification.pid);
    const auto& args = notification.data.args;
    try {
      switch (call.effect) {
        case Effect::syncs_fd:
          // The descriptor was read through /proc: it is the caller's only if the caller is
          // still stopped at its call (the pid is not yet another process's).
          if (auto file = durable->open_descriptor(pid, static_cast<int>(args[0]));
              file && still_valid(notification.id)) {
            durable->record(*file);
          }
          break;
        case Effect::syncs_all:
          durable->sync_all();
          break;
        case Effect::syncs_mapping:
          if ((args[2] & MS_SYNC) != 0) durable->sync_mapping(pid, args[0]);
          break;
        case Effect::writes_fd: {
          const int fd = static_cast<int>(args[0]);
          const auto flags = descriptor_flags(pid, fd);
          if (flags && (*flags & (O_SYNC | O_DSYNC)) != 0) {
            if (auto file = durable->open_descriptor(pid, fd);
                file && still_valid(notification.id)) {
              pending_sync_writes.push_back(std::move(*file));
            }
          }
          break;
        }
        case Effect::changes:
          break;
      }
    } catch (const std::exception& error) {
      note_error(std::string("recording ") + std::string(call.name) + ": " + error.what());
    }
  }

  // openat2 carries its flags in memory: one that only reads is no change and is not counted.
  bool only_reads(const seccomp_notif& notification) const {
    const auto how = read_target_bytes(static_cast<pid_t>(notification.pid),
                                       notification.data.args[2], sizeof(std::uint64_t));
    if (!how || !still_valid(notification.id)) return false;
    std::uint64_t flags = 0;
    std::memcpy(&flags, how->data(), sizeof flags);
    return (flags & changing_open_flags) == 0;
  }

  // A lock released (fcntl F_UNLCK): never a failed call's. The kernel fails no unlock for want
  // of I/O or space, nor interrupts one, and SQLite, told its shared memory's lock was not
  // released, retries for about 10 s: the explorer would wait on an error that does not occur.
  bool releases_a_lock(const seccomp_notif& notification, const TrappedCall& call) const {
    if (call.number != SYS_fcntl) return false;
    const auto lock = read_target_bytes(static_cast<pid_t>(notification.pid),
                                        notification.data.args[2], sizeof(struct flock));
    if (!lock || !still_valid(notification.id)) return false;
    struct flock taken {};
    std::memcpy(&taken, lock->data(), sizeof taken);
    return taken.l_type == F_UNLCK;
  }

  void serve(const seccomp_notif& notification) {
    if (durable != nullptr && !pending_sync_writes.empty()) record_sync_writes();
    const std::optional<TrappedCall> call = trapped_call(notification.data.nr);
    if (!call || (call->number == SYS_openat2 && only_reads(notification))) {
      respond(notification.id, 0);
      return;
    }
    ++outcome.calls;
    if (crash_armed) {
      hold(CrashReached::after_call);
      return;
    }
    const std::optional<CrashPoint>& crash = plan.crash_point;
    const bool crash_here = crash && crash->index == outcome.calls;
    if (crash_here && crash->moment == Moment::before) {
      outcome.crash_call = name_call(notification, *call);
      hold(CrashReached::before_call);
      return;
    }
    if (crash_here) outcome.crash_call = name_call(notification, *call);
    if (plan.keep_calls) {
      if (outcome.seen.size() < max_kept_calls) {
        outcome.seen.push_back(name_call(notification, *call));
      } else {
        outcome.seen_cut_short = true;
      }
    }

    const std::optional<FailedCall>& failing = plan.failed_call;
    if (failing && (failing->name.empty() || failing->name == call->name) &&
        !releases_a_lock(notification, *call) && ++failed_kind_seen == failing->nth) {
      outcome.failed = name_call(notification, *call);
      outcome.error_given = failing->error;
      respond(notification.id, failing->error);
    } else {
      if (durable != nullptr) record_durability(notification, *call);
      respond(notification.id, 0);
    }
    crash_armed = crash_here;
  }

  void run() noexcept {
    bool listener_open = true;
    for (;;) {
      std::array<pollfd, 2> watched{
          {{stop.get(), POLLIN, 0}, {listener_open && !holding ? listener.get() : -1, POLLIN, 0}}};
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        note_error("waiting for trapped calls: " + common::error_text(errno));
        return;
      }
      if (watched[0].revents != 0) return;
      if ((watched[1].revents & POLLIN) == 0) {
        // No process of the run is left with the filter.
        if (watched[1].revents != 0) listener_open = false;
        continue;
      }
      seccomp_notif notification{};
      if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0) {
        // ENOENT: the process died before its call was read.
        if (errno == EINTR || errno == ENOENT) continue;
        note_error("receiving a trapped call: " + common::error_text(errno));
        listener_open = false;
        continue;
      }
      try {
        serve(notification);
      } catch (const std::exception& error) {
        note_error(std::string("serving a trapped call: ") + error.what());
        respond(notification.id, 0);
      }
    }
  }
};

Supervisor::Supervisor(common::UniqueFd listener, Plan plan, common::DurableFiles* durable,
                       std::function<void()> on_crash_point)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.listener = std::move(listener);
  if (!state.listener) throw std::invalid_argument("the supervisor needs the trap's listener");
  state.stop.reset(::eventfd(0, EFD_CLOEXEC));
  if (!state.stop) common::throw_errno("eventfd for the supervisor");
  state.plan = std::move(plan);
  state.durable = durable;
  state.on_crash_point = std::move(on_crash_point);
  // Signals meant for the process go to its other threads.
  sigset_t all_signals;
  sigfillset(&all_signals);
  const common::BlockedSignals blocked(all_signals, "blocking signals for the supervisor");
  state.thread = std::jthread([&state] { state.run(); });
}

Supervisor::~Supervisor() {
  if (state_ && state_->thread.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(state_->stop.get(), &one, sizeof one);
    state_->thread.join();
  }
}

bool Supervisor::crash_point_reached() const noexcept {
  return state_->reached;
}

Outcome Supervisor::finish() {
  State& state = *state_;
  if (!state.thread.joinable()) throw std::logic_error("the supervisor was finished already");
  const std::uint64_t one = 1;
  if (::write(state.stop.get(), &one, sizeof one) != sizeof one) {
    common::throw_errno("stopping the supervisor");
  }
  state.thread.join();
  state.listener.reset();
  if (state.durable != nullptr) state.record_sync_writes();
  if (state.crash_armed && state.outcome.crash == CrashReached::no) {
    state.outcome.crash = CrashReached::at_end_of_run;
    state.reached = true;
  }
  return std::move(state.outcome);
}

}  // namespace common::syscall_trap
