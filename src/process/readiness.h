// The readiness channel between the service and a session runner it starts:
// the runner writes "ready\n" once every application has been launched and
// its X server's socket exists, then closes the channel. End of file without
// that word means the runner failed. The channel is a socket pair made by
// the service and reaches the runner as fd 3; the runner trusts fd 3 only
// when it is a socket whose peer is its parent, so a runner started by hand
// never writes into a descriptor it happened to inherit.
#pragma once

namespace dorlane {

inline constexpr int kReadinessFd = 3;
inline constexpr char kReadyWord[] = "ready\n";

// Service side: a connected pair, both ends close-on-exec. [0] stays with the
// service, [1] goes to the child (prepare_child_process(fds[1])). 0 or -1.
int make_readiness_channel(int fds[2]);

// Runner side: fd 3 when it is the channel from the parent (then made
// close-on-exec, so no application inherits it), else -1 and fd 3 is left
// exactly as it was.
int take_readiness_channel();

// Writes the word and closes the channel; nothing when `fd` is below 0.
void notify_ready(int fd);

}  // namespace dorlane
