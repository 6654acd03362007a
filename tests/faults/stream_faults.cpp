/*
 * Two wrappers around the real product that each act on one subcommand and let every other one
 * through unchanged. For deliver the work comes before the real run, on its input; for hook-check
 * it comes after, on its captured reply. Both retry on EINTR.
 */
#include "stream_faults.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/system_error.hpp"

namespace faults {

namespace {

// F_SETFL replaces all the status flags, so the current ones are read first and kept.
void set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    common::throw_errno("make descriptor " + std::to_string(fd) + " non-blocking");
  }
}

}  // namespace

void deliver_reads_until_would_block(ProductRun& run, const RealProduct& real_product) {
  if (run.subcommand != "deliver") return real_product(run);
  pollfd readable{STDIN_FILENO, POLLIN, 0};
  while (::poll(&readable, 1, -1) < 0) {
    if (errno != EINTR) common::throw_errno("wait for the message");
  }
  set_non_blocking(STDIN_FILENO);
  std::string message;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) break;  // taken for the end of the message
    if (got < 0) common::throw_errno("read the message");
    if (got == 0) break;
    message.append(buffer, static_cast<std::size_t>(got));
  }
  // The real product gets these bytes as its input, because standard input has already been
  // consumed here.
  run.input = std::move(message);
  real_product(run);
}

void check_drops_what_does_not_fit(ProductRun& run, const RealProduct& real_product) {
  real_product(run);
  if (run.subcommand != "hook-check") return;
  set_non_blocking(STDOUT_FILENO);
  std::string_view reply = run.stdout_bytes;
  while (!reply.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, reply.data(), reply.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) break;  // would block, or the host is gone: the rest is dropped
    reply.remove_prefix(static_cast<std::size_t>(written));
  }
  // Emptied so that the caller, which writes out whatever stdout_bytes still holds, does not print
  // the reply a second time.
  run.stdout_bytes.clear();
}

}  // namespace faults
