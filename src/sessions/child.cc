/*
 * Turns a fork into another program: run_child forks, the child enters exec_child, which sets
 * signals and process group, has prepare_child_process strip inherited state and then executes,
 * while the parent blocks in waitpid. drop_privileges is not on that path, so the program keeps
 * the ids its process already has. install_stop_handlers and signal_group are separate helpers.
 */
#include "sessions/child.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "frontend/stop_signal.h"

namespace dorlane {

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = store_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int signal_number : {SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGPIPE}) {
    (void)sigaction(signal_number, &action, nullptr);
  }
}

void prepare_child_process() {
  sigset_t empty;
  sigemptyset(&empty);
  (void)sigprocmask(SIG_SETMASK, &empty, nullptr);

  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    (void)dup2(null_fd, 0);  // dup2 clears close-on-exec on fd 0
  } else {
    (void)close(0);
  }
  // Where close_range fails (kernels before 5.9 lack it), descriptors are closed one by one: a
  // soft limit of 1024 closes 3 to 1023.
  if (close_range(3, ~0U, 0) != 0) {
    rlimit limit{};
    const rlim_t highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    for (rlim_t fd = 3; fd < highest && fd < 65536; ++fd) (void)close(static_cast<int>(fd));
  }
}

int32_t drop_privileges(uid_t uid, gid_t gid) {
  // The user goes last: once root is given up, setgroups and setgid would be refused.
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return -7;
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (getresuid(&ruid, &euid, &suid) != 0 || ruid != uid || euid != uid || suid != uid) return -7;
  if (getresgid(&rgid, &egid, &sgid) != 0 || rgid != gid || egid != gid || sgid != gid) return -7;
  // With size 0 getgroups only returns the count.
  if (getgroups(0, nullptr) != 0) return -7;
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) return -7;
  return 0;
}

void exec_child(char* const argv[], char* const envp[]) {
  // Ignored signals stay ignored across exec, unlike handlers.
  for (int signal_number : {SIGTTIN, SIGTTOU, SIGUSR1}) (void)signal(signal_number, SIG_IGN);
  (void)setpgid(0, getpid());
  prepare_child_process();
  char* const empty_environment[] = {nullptr};
  // argv[0] is looked up in this process's PATH, not the one in envp.
  execvpe(argv[0], argv, envp != nullptr ? envp : empty_environment);
  std::printf("Unable to start %s, error: %d\n", argv[0], errno);
  std::fflush(stdout);
  // The parent sees 253, the low eight bits.
  _exit(-3);
}

int run_child(char* const argv[], char* const envp[]) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) exec_child(argv, envp);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

int signal_group(pid_t group, int signal_number) {
  if (group < 1) {
    errno = ESRCH;
    return -1;
  }
  return killpg(group, signal_number);
}

}  // namespace dorlane
