/*
 * Carries one word from a child to its parent over a Unix socket pair, which the child checks
 * before using.
 */
#include "process/readiness.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dorlane {

int make_readiness_channel(int fds[2]) {
  return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0 ? 0 : -1;
}

int take_readiness_channel() {
  struct stat info {};
  if (fstat(kReadinessFd, &info) != 0 || !S_ISSOCK(info.st_mode)) return -1;
  ucred peer{};
  socklen_t length = sizeof peer;
  // For a socket pair, SO_PEERCRED names the process that created it, hence the comparison with
  // the parent's pid.
  if (getsockopt(kReadinessFd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid != getppid()) return -1;
  (void)fcntl(kReadinessFd, F_SETFD, FD_CLOEXEC);
  return kReadinessFd;
}

void notify_ready(int fd) {
  if (fd < 0) return;
  ssize_t written = 0;
  do {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE.
    written = send(fd, kReadyWord, sizeof kReadyWord - 1, MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  (void)close(fd);
}

}  // namespace dorlane
