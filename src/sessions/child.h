// What the service's forked children do before they become another program.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace dorlane {

// Installs store_stop_signal for SIGTERM, SIGQUIT, SIGINT, SIGHUP and
// SIGPIPE (empty mask, no SA_RESTART). Results are ignored.
void install_stop_handlers();

// Gives a forked child a clean start: an empty signal mask, /dev/null on
// fd 0 and nothing open above fd 2, so none of the service's descriptors
// (the FastCGI sockets above all) reaches the program it executes.
void prepare_child_process();

// Drops to `uid` and `gid` (supplementary groups, then group, then user) and
// verifies the result: all real, effective and saved ids are the targets, no
// supplementary group is left and root cannot be regained. 0 or -7.
int32_t drop_privileges(uid_t uid, gid_t gid);

// In a forked child: ignores SIGTTIN, SIGTTOU and SIGUSR1, leads a new
// process group and executes argv[0] with `argv` and `envp` (null counts as
// an empty environment). On failure prints "Unable to start %s, error: %d"
// on standard output and ends the process with -3. Never returns.
[[noreturn]] void exec_child(char* const argv[], char* const envp[]);

// Forks a child that runs exec_child(argv, envp) and waits, blocking and
// without time limit, until it has ended (an interrupted wait is resumed).
// Its exit status is not looked at. 0, or -1 when the fork failed.
int run_child(char* const argv[], char* const envp[]);

// Sends `signal_number` to the process group `group`; a group id below 1
// (which would name the caller's own group or every process) is refused.
// Returns killpg's result.
int signal_group(pid_t group, int signal_number);

}  // namespace dorlane
