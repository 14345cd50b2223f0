#include "runner/supervise.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <new>

#include "frontend/stop_signal.h"
#include "sessions/child.h"

namespace dorlane {
namespace {

constexpr int kWatchedSignals[] = {SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGPIPE, SIGCHLD};

sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kWatchedSignals) sigaddset(&set, signal_number);
  return set;
}

// SIGCHLD must be caught, not left at its default, to end a sigsuspend.
void note_child(int) {}

void catch_child_signals() {
  struct sigaction action {};
  action.sa_handler = note_child;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_NOCLDSTOP;
  (void)sigaction(SIGCHLD, &action, nullptr);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    attributes_ok_ = posix_spawnattr_init(&attributes_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attributes_ok_) (void)posix_spawnattr_destroy(&attributes_);
    if (actions_ok_) (void)posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A new process group of its own, a clean signal mask, default actions for
  // the signals the runner catches, and with `close_output` standard output
  // and error on /dev/null.
  bool prepare(bool close_output) {
    if (!attributes_ok_ || !actions_ok_) return false;
    sigset_t empty;
    sigemptyset(&empty);
    const sigset_t defaults = watched_signals();
    const auto flags = static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawnattr_setflags(&attributes_, flags) != 0 || posix_spawnattr_setpgroup(&attributes_, 0) != 0 ||
        posix_spawnattr_setsigmask(&attributes_, &empty) != 0 ||
        posix_spawnattr_setsigdefault(&attributes_, &defaults) != 0) {
      return false;
    }
    if (close_output) {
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

// A null-terminated vector of at most kMaxVectorEntries entries pointing
// into the records' strings.
class Vector {
 public:
  bool add(const std::string& entry) {
    if (size_ == kMaxVectorEntries) return false;
    entries_[size_++] = const_cast<char*>(entry.c_str());
    return true;
  }
  bool add_all(const std::vector<std::string>& list) {
    for (const std::string& entry : list) {
      if (!add(entry)) return false;
    }
    return true;
  }
  char* const* data() const { return entries_.data(); }

 private:
  std::array<char*, kMaxVectorEntries + 1> entries_{};
  int size_ = 0;
};

bool path_exists(const char* path) {
  struct stat info {};
  return stat(path, &info) == 0;
}

bool wait_for_x_socket(int32_t number) {
  char path[4096];
  std::snprintf(path, sizeof path, "/tmp/.X11-unix/X%d", number);
  if (path_exists(path)) return true;
  for (int check = 0; check < kSocketChecks; ++check) {
    (void)usleep(10000);
    if (path_exists(path)) return true;
  }
  return false;
}

bool any_running(const SessionDefinition& session) {
  for (const AppDefinition& app : session.apps) {
    if (app.pid != 0) return true;
  }
  return false;
}

void signal_running(const SessionDefinition& session, int signal_number) {
  for (const AppDefinition& app : session.apps) (void)signal_app(app, signal_number);
}

}  // namespace

int32_t launch_app(AppDefinition& app, const LaunchOptions& options, const SessionDefinition& session) {
  Vector environment;
  if (!environment.add_all(session.envs) || !environment.add_all(app.envs)) return -7;
  Vector arguments;
  if (!arguments.add(app.binary) || !arguments.add_all(app.params)) return -7;

  SpawnSetup setup;
  if (!setup.prepare(options.close_output)) return -7;
  pid_t pid = 0;
  if (posix_spawn(&pid, app.binary.c_str(), setup.actions(), setup.attributes(), arguments.data(),
                  environment.data()) != 0) {
    return -7;
  }
  app.pid = pid;
  if (app.type != AppType::xorg) return 0;
  return wait_for_x_socket(options.session_number) ? 0 : -7;
}

int signal_app(const AppDefinition& app, int signal_number) {
  return app.pid == 0 ? 0 : signal_group(app.pid, signal_number);
}

void mark_exited(SessionDefinition& session, int32_t pid, int32_t status) {
  for (AppDefinition& app : session.apps) {
    if (app.pid == pid) {
      app.pid = 0;
      app.exit_status = status;
    }
  }
}

bool wait_all(SessionDefinition& session, int32_t polls) {
  for (int32_t made = 0; polls >= 0;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    ++made;
    if (pid < 0) break;
    if (pid > 0) {
      mark_exited(session, pid, status);
      if (made > polls) break;
    } else {
      if (made >= polls) break;
      (void)usleep(1000);
    }
  }
  return !any_running(session);
}

int32_t terminate_all(SessionDefinition& session) {
  signal_running(session, SIGTERM);
  if (wait_all(session, kTerminationPolls)) return 0;
  signal_running(session, SIGKILL);
  (void)wait_all(session, kTerminationPolls);
  return 0;
}

void wait_any(SessionDefinition& session) {
  // The stop signals and SIGCHLD are blocked (run_session blocks them), so
  // one that arrives between the checks below and sigsuspend stays pending
  // and ends sigsuspend the moment it starts.
  sigset_t waiting;
  (void)sigprocmask(SIG_BLOCK, nullptr, &waiting);
  for (int signal_number : kWatchedSignals) sigdelset(&waiting, signal_number);
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      mark_exited(session, pid, status);
      return;
    }
    if (pid < 0 && errno != EINTR) return;
    if (stop_signal != 0) return;
    (void)sigsuspend(&waiting);
  }
}

int32_t run_session(SessionDefinition& session, const LaunchOptions& options) {
  install_stop_handlers();
  catch_child_signals();
  const sigset_t blocked = watched_signals();
  (void)sigprocmask(SIG_BLOCK, &blocked, nullptr);
  try {
    if (const int32_t result = load_session_definition(session, options, options.session_name); result != 0) {
      return result;
    }
    for (const std::string& name : session.app_names) {
      AppDefinition app;
      if (const int32_t result = load_app_definition(app, options, name); result != 0) return result;
      session.apps.push_back(std::move(app));
    }
    for (AppDefinition& app : session.apps) {
      if (const int32_t result = launch_app(app, options, session); result != 0) {
        terminate_all(session);
        return result;
      }
    }
    wait_any(session);
    terminate_all(session);
    return 0;
  } catch (const std::bad_alloc&) {
    terminate_all(session);
    return -7;
  }
}

}  // namespace dorlane
