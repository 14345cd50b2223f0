// cgroup v2 for sessions: a session is everything in its cgroup, whatever its
// processes do with process groups or sessions. Paths are absolute paths of
// cgroup directories on the cgroup2 mount.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dorlane {

// The directory of the calling process's own cgroup on a writable cgroup2
// mount (found in /proc/self/mountinfo and /proc/self/cgroup; on a hybrid
// host the cgroup2 mount may lie apart from the v1 controllers), or "" when
// there is none.
std::string own_cgroup_directory();

// The same for process `pid` (0: the caller).
std::string process_cgroup_directory(pid_t pid);

// Whether `path` is the scope of a login session of `uid` that logind made
// ("user.slice/user-UID.slice/session-ID.scope" on the cgroup2 mount).
bool login_scope_of(const std::string& path, uid_t uid);

// Makes `path` (mode 0755). An existing empty cgroup is reused. 0 or -errno
// (-EBUSY: it exists and holds processes).
int create_cgroup(const std::string& path);

// Whether the controller `name` ("pids", "memory") is enabled for `path`
// (listed in its cgroup.controllers).
bool cgroup_has_controller(const std::string& path, const std::string& name);

// Writes `value` to the interface file `file` of `path` ("pids.max"). 0 or -errno.
int set_cgroup_value(const std::string& path, const std::string& file, const std::string& value);

// Moves the calling process into `path`. 0 or -errno.
int join_cgroup(const std::string& path);

// Forks as fork() does, the child starting in the cgroup `path` already
// (clone3 with CLONE_INTO_CGROUP): moving a process between cgroups
// afterwards waits for the kernel's readers of the cgroup tree, milliseconds
// on a quiet machine. Returns the child's pid in the parent and 0 in the
// child; -1 with errno when it could not (then nothing was started: the
// caller forks and joins instead). Only for a process with one thread.
pid_t fork_into_cgroup(const std::string& path);

// Forks as fork() does, the child in cgroup `path` from its first
// instruction where the kernel can (fork_into_cgroup), else joining it at
// once: whatever the child starts is in `path` either way. A child that
// cannot join ends with status -7 before anything else runs. An empty
// `path` forks plainly. The child's pid in the parent, 0 in the child, -1
// with errno when no child was made.
pid_t fork_in_cgroup(const std::string& path);

// The pids in `path`, from cgroup.procs (empty when it cannot be read).
std::vector<pid_t> cgroup_processes(const std::string& path);

// Whether `path` or a cgroup below it holds a process ("populated 1" in
// cgroup.events). A cgroup that cannot be read counts as empty.
bool cgroup_populated(const std::string& path);

// Sends `signal_number` to every process listed in `path` (not below it).
void signal_cgroup(const std::string& path, int signal_number);

// Kills everything in `path` and below at once (cgroup.kill); where the
// kernel has no cgroup.kill, SIGKILL to every listed process.
void kill_cgroup(const std::string& path);

// Removes the (empty) cgroup `path` and any empty cgroups below it. 0 or -errno.
int remove_cgroup(const std::string& path);

// A descriptor on `path`/cgroup.events, close-on-exec, that poll reports
// with POLLPRI whenever the cgroup's populated state changes; -1 on failure.
int open_cgroup_events(const std::string& path);

// Whether the cgroup whose cgroup.events is open on `events_fd` is
// populated. Reading through that descriptor also re-arms its POLLPRI.
bool cgroup_populated_fd(int events_fd);

// The start time of process `pid` in clock ticks since boot (field 22 of
// /proc/PID/stat), telling a reused pid apart; 0 when there is no such
// process or it has ended (a zombie).
uint64_t process_start_time(pid_t pid);

// The wall-clock time, in seconds since the epoch, of a start time in clock
// ticks since boot as process_start_time gives it.
int64_t wall_clock_of_start(uint64_t start_ticks);

class EventLoop;

// Ends what is left in cgroup `path` without holding the loop: SIGTERM to
// its processes, `grace` for them to end, then cgroup.kill; once it is empty
// (cgroup.events), it is removed and `done` runs. A cgroup still populated
// `grace` + 5 s after the kill is left in place (a process stuck in the
// kernel) and `done` runs all the same.
void sweep_cgroup(EventLoop& loop, const std::string& path, std::chrono::milliseconds grace,
                  std::function<void()> done);

// The same for every cgroup of `paths` at once, waiting: for the service's
// last moments, when no loop runs. One SIGTERM to all of them, one `grace`
// for all, cgroup.kill for those still populated, up to 5 s more; so the
// time does not grow with the number of cgroups.
void sweep_cgroups_now(const std::vector<std::string>& paths, std::chrono::milliseconds grace);

}  // namespace dorlane
