/*
 * Splits what arrives on a pipe into lines and passes each through log_safe to a callback. The
 * loop's handler shares ownership of the Relay, which therefore lives as long as its watch. Bytes
 * without a newline wait in `partial` for the next read or the end of the stream.
 */
#include "process/output_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "log/log_line.h"
#include "process/event_loop.h"

namespace dorlane {
namespace {

struct Relay {
  int fd = -1;
  std::string partial;  // the unfinished line, raw
  std::function<void(std::string_view)> on_line;
};

void hand_over(Relay& relay, std::string_view line) { relay.on_line(log_safe(line)); }

void on_readable(EventLoop& loop, const std::shared_ptr<Relay>& relay) {
  char buffer[4096];
  // One read per wakeup: poll reports the descriptor again while bytes remain, so other handlers
  // get their turn.
  const ssize_t got = read(relay->fd, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0) {
    if (!relay->partial.empty()) hand_over(*relay, relay->partial);
    loop.unwatch(relay->fd);
    (void)close(relay->fd);
    relay->fd = -1;
    return;
  }
  std::string_view data(buffer, static_cast<size_t>(got));
  while (!data.empty()) {
    const size_t end = data.find('\n');
    const size_t take = end == std::string_view::npos ? data.size() : end;
    relay->partial.append(data.substr(0, take));
    data.remove_prefix(end == std::string_view::npos ? take : take + 1);
    // A child that never ends its line must not grow the service's memory.
    while (relay->partial.size() >= kRelayLineLimit) {
      // With 2500 bytes and no newline yet, two pieces of 1024 go out and 452 bytes stay in
      // `partial`.
      hand_over(*relay, std::string_view(relay->partial).substr(0, kRelayLineLimit));
      relay->partial.erase(0, kRelayLineLimit);
    }
    if (end != std::string_view::npos) {
      hand_over(*relay, relay->partial);
      relay->partial.clear();
    }
  }
}

}  // namespace

int relay_output(EventLoop& loop, std::function<void(std::string_view line)> on_line) {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  (void)fcntl(fds[0], F_SETFL, O_NONBLOCK);
  auto relay = std::make_shared<Relay>();
  relay->fd = fds[0];
  relay->on_line = std::move(on_line);
  loop.watch(fds[0], POLLIN, [&loop, relay](short) { on_readable(loop, relay); });
  return fds[1];
}

}  // namespace dorlane
