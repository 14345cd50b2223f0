// The step of a forked child that becomes the session runner.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sessions/registry.h"

namespace dorlane {

using namespace std::chrono_literals;

// useradd is killed after this long; the start then goes on as when it fails.
inline constexpr auto kUseraddLimit = 30s;
// A runner that has neither said it is ready nor ended by then is stopped
// and its start answered -3. Its own waits (the X socket) end long before.
inline constexpr auto kReadyLimit = 60s;

// A runner that writes more than this on its readiness channel without the
// word is taken to have failed.
inline constexpr size_t kReadinessLimit = 64;

// What a desktop's runner takes from its login: its groups, its
// environment (the account's and the PAM session's) and the resource
// limits the PAM session set (pam_limits), as its keeper holds them.
struct RunnerLogin {
  std::vector<gid_t> groups;
  std::vector<std::string> environment;
  std::vector<std::pair<int, rlimit>> limits;
};

// Drops to the record's uid and gid (with `login`'s groups) when the
// process does not already run as them, then executes "/proc/self/exe -s
// app -n number [-x] [-l]" (-x unless the configuration's debug is on; -l
// with `login`'s environment, else an empty one), with
// `channel` (the readiness channel) as fd 3, `output` (the relay of its
// output to the service's log) as fds 1 and 2, and none of the service's
// other descriptors. Returns -7 when the change of identity fails; when the
// execution fails it prints "Unable to start spawner ..." on standard error
// and ends the process with -3. The process is in the record's cgroup
// already (fork_in_cgroup).
int32_t exec_session_runner(const SessionRecord& record, int channel, int output, const RunnerLogin& login);

// Fills what acts on a session's screen from its definition, expanded for
// its user and display number: the XAUTHORITY its programs get (so that
// xrandr presents the session's cookie; "" when it names none) and the
// viewer's socket. 0, or -3 after a log line when the viewer names no
// usable socket.
int32_t describe_screen(const std::string& name, SessionRecord& record);

}  // namespace dorlane
