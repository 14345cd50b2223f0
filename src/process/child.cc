/*
 * Starts child processes by two routes and signals them afterwards. start_child forks and runs
 * exec_child, which cleans up signals and descriptors, sets limits, drops privileges and executes
 * the program, in that order; spawn_program leaves the work to posix_spawn and changes no
 * identity. A child reports a failed step through its standard output and its exit status, as the
 * parent has already gone on.
 */
#include "process/child.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "process/readiness.h"
#include "process/signals.h"

namespace dorlane {
namespace {

void close_from(int lowest) {
  // Flags of 0 close the descriptors now and not at exec; the range includes its upper end.
  if (close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0) return;
  rlimit limit{};
  const rlim_t highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  for (rlim_t fd = static_cast<rlim_t>(lowest); fd < highest && fd < 65536; ++fd) (void)close(static_cast<int>(fd));
}

// posix_spawn's attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    // Each result is remembered because only an object whose init succeeded may be destroyed or
    // used.
    attributes_ok_ = posix_spawnattr_init(&attributes_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attributes_ok_) (void)posix_spawnattr_destroy(&attributes_);
    if (actions_ok_) (void)posix_spawn_file_actions_destroy(&actions_);
  }
  // A copy would destroy the same attributes and actions twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool prepare(bool quiet, bool own_group) {
    if (!attributes_ok_ || !actions_ok_) return false;
    sigset_t empty;
    sigemptyset(&empty);
    const sigset_t defaults = signal_set({SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGPIPE, SIGCHLD});
    // Exec resets handlers but keeps ignored signals ignored, so the defaults are asked for by
    // name. The group 0 set below means the child's own pid and counts only with
    // POSIX_SPAWN_SETPGROUP.
    const auto flags = static_cast<short>((own_group ? POSIX_SPAWN_SETPGROUP : 0) | POSIX_SPAWN_SETSIGMASK |
                                          POSIX_SPAWN_SETSIGDEF);
    if (posix_spawnattr_setflags(&attributes_, flags) != 0 || posix_spawnattr_setpgroup(&attributes_, 0) != 0 ||
        posix_spawnattr_setsigmask(&attributes_, &empty) != 0 ||
        posix_spawnattr_setsigdefault(&attributes_, &defaults) != 0) {
      return false;
    }
    if (quiet) {
      for (int fd : {1, 2}) {
        if (posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0) != 0) return false;
      }
    }
    return true;
  }

  const posix_spawnattr_t* attributes() const { return &attributes_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attributes_{};
  posix_spawn_file_actions_t actions_{};
  bool attributes_ok_ = false;
  bool actions_ok_ = false;
};

}  // namespace

namespace {
// The soft limit of open files the service was started with, once
// raise_open_file_limit has raised its own; 0 before.
rlim_t inherited_open_files = 0;
}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t inherited = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  // Recorded only after the raise succeeded, so children get a limit back only when it was
  // changed. A second call finds the soft limit at the hard one and keeps the recorded value.
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) inherited_open_files = inherited;
}

void prepare_child_process(int channel, int output) {
  sigset_t empty;
  sigemptyset(&empty);
  (void)sigprocmask(SIG_SETMASK, &empty, nullptr);
  if (inherited_open_files != 0) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      // Only the soft limit goes down; the hard one is written back as read, so the child may
      // raise its own again.
      limit.rlim_cur = inherited_open_files;
      (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

  // The channel moves before fd 0 is replaced, so one that sits on fd 0 is not lost.
  if (channel >= 0) {
    // dup2 clears close-on-exec; when the channel already is fd 3 it must be
    // cleared by hand.
    if (channel != kReadinessFd) {
      (void)dup2(channel, kReadinessFd);
    } else {
      (void)fcntl(kReadinessFd, F_SETFD, 0);
    }
  }
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    (void)dup2(null_fd, 0);  // dup2 clears close-on-exec on fd 0
  } else {
    (void)close(0);
  }
  if (output >= 0) {
    for (int fd : {1, 2}) {
      if (output != fd) {
        (void)dup2(output, fd);
      } else {
        (void)fcntl(fd, F_SETFD, 0);
      }
    }
  }
  // Comes last: it closes the original descriptors whose copies now stand at 0 to 3.
  close_from(channel >= 0 ? kReadinessFd + 1 : 3);
}

int32_t limit_resource(int resource, uint64_t value) {
  if (value == 0) return 0;
  const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  return setrlimit(static_cast<__rlimit_resource_t>(resource), &limit) == 0 ? 0 : -7;
}

int32_t drop_privileges(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  // Checked before anything changes, so this refusal leaves the process as it was. A later failure
  // can leave it half changed, and the caller must then end it, as exec_child does.
  for (const gid_t group : groups) {
    if (group == 0) return -7;
  }
  // The user goes last: without root the groups could no longer be set.
  if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return -7;
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (getresuid(&ruid, &euid, &suid) != 0 || ruid != uid || euid != uid || suid != uid) return -7;
  if (getresgid(&rgid, &egid, &sgid) != 0 || rgid != gid || egid != gid || sgid != gid) return -7;
  const int count = getgroups(0, nullptr);
  // Equal counts, together with the search of each held group below, rule out both missing and
  // extra groups.
  if (count < 0 || static_cast<size_t>(count) != groups.size()) return -7;
  std::vector<gid_t> held(static_cast<size_t>(count));
  if (count > 0 && getgroups(count, held.data()) != count) return -7;
  for (const gid_t group : held) {
    if (group == 0 || std::find(groups.begin(), groups.end(), group) == groups.end()) return -7;
  }
  // Regaining root must fail; if either call succeeds, the drop was not final. A target uid of 0
  // has nothing to test.
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) return -7;
  return 0;
}

void exec_child(char* const argv[], char* const envp[], const ChildSetup& setup) {
  // Ignored signals stay ignored across exec, so the program inherits this.
  for (int signal_number : {SIGTTIN, SIGTTOU, SIGUSR1}) (void)signal(signal_number, SIG_IGN);
  (void)setsid();
  // Runs before the limits, since it restores the soft limit of open files and would undo one set
  // in `setup.limits`. From here on the messages below reach `setup.output`, if there is one.
  prepare_child_process(-1, setup.output);
  for (const auto& [resource, value] : setup.limits) {
    if (limit_resource(resource, value) != 0) {
      std::printf("Unable to limit %s, error: %d\n", argv[0], errno);
      // _exit does not flush stdio, so without this the message could be lost.
      std::fflush(stdout);
      _exit(-7);
    }
  }
  if (setup.drop && drop_privileges(setup.uid, setup.gid) != 0) {
    std::printf("Unable to change identity for %s, error: %d\n", argv[0], errno);
    std::fflush(stdout);
    _exit(-7);
  }
  char* const empty_environment[] = {nullptr};
  // A name without a slash is looked up in the PATH of this process, not in that of `envp`.
  execvpe(argv[0], argv, envp != nullptr ? envp : empty_environment);
  std::printf("Unable to start %s, error: %d\n", argv[0], errno);
  std::fflush(stdout);
  _exit(-3);
}

pid_t start_child(char* const argv[], char* const envp[], const ChildSetup& setup) {
  // No setpgid from this side: a child that already leads a group could not
  // start a session of its own. signal_child_group covers the moment before.
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) exec_child(argv, envp, setup);
  return pid;
}

pid_t spawn_program(const char* path, char* const argv[], char* const envp[], bool quiet, bool own_group) {
  SpawnSetup setup;
  if (!setup.prepare(quiet, own_group)) return -1;
  pid_t pid = 0;
  // posix_spawn returns its error number and need not set errno, so callers learn only that it
  // failed.
  if (posix_spawn(&pid, path, setup.actions(), setup.attributes(), argv, envp) != 0) return -1;
  return pid;
}

int signal_group(pid_t group, int signal_number) {
  if (group < 1) {
    errno = ESRCH;
    return -1;
  }
  return killpg(group, signal_number);
}

int signal_child_group(pid_t pid, int signal_number) {
  if (signal_group(pid, signal_number) == 0) return 0;
  // ESRCH means the group does not exist yet; other errors are final. As the child is not yet
  // reaped, its pid cannot have passed to another process.
  if (errno != ESRCH || pid < 1) return -1;
  return kill(pid, signal_number);
}

std::string describe_wait_status(int status) {
  // A raw status of 9 gives "signal 9", 256 gives "exit status 1".
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

ChildSetup as_user(uid_t uid, gid_t gid) {
  ChildSetup setup;
  setup.drop = true;
  setup.uid = uid;
  setup.gid = gid;
  return setup;
}

std::vector<char*> exec_vector(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  // Short strings may keep their text inside the string object, so adding to or moving the
  // elements of `strings` afterwards can leave these pointers dangling.
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace dorlane
