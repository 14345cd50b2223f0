// Children of the service and of the runner: a clean start before exec, the
// privilege drop, exec_child, spawning without a wait, and group signals.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dorlane {

// Gives a forked child a clean start: an empty signal mask, /dev/null on
// fd 0 and nothing open above fd 2, so none of the parent's descriptors
// (the FastCGI sockets above all) reaches the program it executes. A
// `channel` of 0 or more is kept, as fd 3 and without close-on-exec. An
// `output` of 0 or more becomes fds 1 and 2 (a relay pipe): then nothing of
// the parent's own standard output and error is left in the child.
// A child gets the soft limit of open files the service was started with
// (see raise_open_file_limit).
void prepare_child_process(int channel = -1, int output = -1);

// Raises the caller's soft limit of open files to its hard limit: the
// service holds a few descriptors for every session, and hundreds of
// sessions pass the usual soft limit of 1024 long before the hard one.
// prepare_child_process gives its children the earlier soft limit back.
void raise_open_file_limit();

// What a child of the service gets besides its program and environment.
struct ChildSetup {
  int output = -1;   // >= 0: the child's standard output and error (see prepare_child_process)
  bool drop = false; // run as `uid` and `gid`, dropped and verified by drop_privileges
  uid_t uid = 0;
  gid_t gid = 0;
  // Resource limits (RLIMIT_*, soft and hard; 0 leaves one as it is), set
  // before the drop so that the program cannot raise them again.
  std::vector<std::pair<int, uint64_t>> limits;
};

// The setup of a child that runs as `uid` and `gid` (dropped and verified).
ChildSetup as_user(uid_t uid, gid_t gid);

// `strings` as the null-terminated vector of pointers execve takes; it
// points into `strings`, which must outlive it.
std::vector<char*> exec_vector(std::vector<std::string>& strings);

// Sets the soft and hard limit `resource` (RLIMIT_*) to `value` in the
// calling process; 0 leaves it as it is. 0 or -7.
int32_t limit_resource(int resource, uint64_t value);

// Drops to `uid` and `gid` (supplementary groups, then group, then user) and
// verifies the result: all real, effective and saved ids are the targets,
// the supplementary groups are exactly `groups` (none by default) and root
// cannot be regained. Group 0 among `groups` is refused. 0 or -7.
int32_t drop_privileges(uid_t uid, gid_t gid, const std::vector<gid_t>& groups = {});

// In a forked child: ignores SIGTTIN, SIGTTOU and SIGUSR1, starts a new
// session (so it leads a new process group and has no controlling
// terminal: nothing it runs can reach the terminal the service was started
// from), applies `setup` and executes argv[0] with `argv` and `envp` (null
// counts as an empty environment). On failure prints "Unable to start %s,
// error: %d" on standard output and ends the process with -3; when the
// change of identity fails, "Unable to change identity for %s, error: %d"
// and -7. Never returns.
[[noreturn]] void exec_child(char* const argv[], char* const envp[], const ChildSetup& setup = {});

// Forks a child that runs exec_child(argv, envp, setup) and returns at once
// with its pid (also its session and process group, once it has made them),
// or -1 when the fork failed. The caller reaps.
pid_t start_child(char* const argv[], char* const envp[], const ChildSetup& setup = {});

// Spawns `path` with posix_spawn as the leader of a new process group, with
// an empty signal mask, default actions for the caller's stop signals and
// SIGCHLD, and with `quiet` standard output and error on /dev/null. Returns
// the pid, or -1 when setting up or spawning failed. With `own_group`
// false it stays in the caller's process group.
pid_t spawn_program(const char* path, char* const argv[], char* const envp[], bool quiet, bool own_group = true);

// Sends `signal_number` to the process group `group`; a group id below 1
// (which would name the caller's own group or every process) is refused.
// Returns killpg's result.
int signal_group(pid_t group, int signal_number);

// The same for the group that the caller's own, not yet reaped, child `pid`
// leads once it has started its session; a child that has not done so yet
// is signalled itself, so that a signal sent right after the fork is never
// lost. Returns kill's or killpg's result.
int signal_child_group(pid_t pid, int signal_number);

// "exit status N" or "signal N" for a raw wait status, for log lines.
std::string describe_wait_status(int status);

}  // namespace dorlane
