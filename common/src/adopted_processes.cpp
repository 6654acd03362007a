// Orphans a subreaper adopts: found in /proc, killed with what they started, reaped by pid.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "common/child_process.hpp"
#include "common/system_error.hpp"
#include "process_table.hpp"

namespace common::child_process {

void become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    common::throw_errno("becoming the reaper of orphaned descendants");
  }
}

std::uint64_t ticks_since_boot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ticks_per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * ticks_per_second +
         static_cast<std::uint64_t>(now.tv_nsec) * ticks_per_second / 1'000'000'000;
}

std::vector<StrayProcess> collect_adopted(const std::function<bool(const AdoptedProcess&)>& is_ours,
                                          pid_t known_group, std::chrono::milliseconds time_limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + time_limit;
  const pid_t self = ::getpid();
  std::vector<StrayProcess> strays;
  std::set<pid_t> named;
  for (;;) {
    // Most runs leave nothing: this process's own children lists say so without the table.
    if (const auto children_now = own_children()) {
      // Read after the lists, as below.
      const std::vector<pid_t> own = unreaped_children();
      const bool adopted_any = std::any_of(
          children_now->begin(), children_now->end(),
          [&](pid_t pid) { return std::find(own.begin(), own.end(), pid) == own.end(); });
      if (!adopted_any) break;
    }
    const std::vector<ProcessEntry> table = list_processes();
    // Read after the listing: a child started since is either in this set or not listed.
    const std::vector<pid_t> own = unreaped_children();
    std::multimap<pid_t, const ProcessEntry*> children;
    std::vector<const ProcessEntry*> roots;
    for (const ProcessEntry& entry : table) {
      children.emplace(entry.parent, &entry);
      if (entry.parent != self || std::find(own.begin(), own.end(), entry.pid) != own.end()) {
        continue;
      }
      if (is_ours({entry.pid, entry.group, entry.session, entry.start_ticks})) {
        roots.push_back(&entry);
      }
    }
    if (roots.empty()) break;

    // Everything below the roots goes too; it is adopted in its turn once its parent is gone.
    std::vector<const ProcessEntry*> doomed = roots;
    for (std::size_t i = 0; i < doomed.size(); ++i) {
      const auto [first, last] = children.equal_range(doomed[i]->pid);
      for (auto child = first; child != last; ++child)
        doomed.push_back(child->second);
    }
    for (const ProcessEntry* process : doomed) {
      if (process->state == 'Z') continue;
      // Read before the kill, while the arguments are still there.
      std::string command_line = command_line_of(process->pid);
      // Not a child of this process (but for the roots), so its pid can be reused meanwhile. Only
      // a process the kill reached is named: one gone since the listing (another run's product
      // reaped by its own run in between, say) left nothing running.
      if (signal_listed_process(process->pid, process->start_ticks, SIGKILL) &&
          process->group != known_group && named.insert(process->pid).second) {
        strays.push_back({process->pid, std::move(command_line)});
      }
    }
    for (const ProcessEntry* root : roots) {
      for (;;) {
        const pid_t reaped = ::waitpid(root->pid, nullptr, WNOHANG);
        if (reaped != 0 && !(reaped < 0 && errno == EINTR)) break;
        if (Clock::now() >= deadline) return strays;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (Clock::now() >= deadline) break;
  }
  return strays;
}

}  // namespace common::child_process
