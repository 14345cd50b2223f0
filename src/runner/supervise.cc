#include "runner/supervise.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "process/child.h"
#include "process/readiness.h"
#include "process/signals.h"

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

// Owns a descriptor; closes it on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) (void)close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits up to kSocketWait for the X server's socket. The socket directory is
// watched, so the socket is seen the moment it is made; without a watch the
// path is checked every 10 ms. Only SIGCHLD is let in meanwhile: a server
// that has ended ends the wait at once (it is recorded as reaped). Stop
// signals stay pending until the supervision.
bool wait_for_x_socket(AppDefinition& server, SessionDefinition& session, int32_t number) {
  char path[4096];
  std::snprintf(path, sizeof path, "/tmp/.X11-unix/X%d", number);
  const Descriptor watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  const bool watching =
      watch.get() >= 0 && inotify_add_watch(watch.get(), "/tmp/.X11-unix", IN_CREATE | IN_MOVED_TO | IN_ATTRIB) >= 0;
  sigset_t waiting;
  (void)sigprocmask(SIG_BLOCK, nullptr, &waiting);
  sigdelset(&waiting, SIGCHLD);
  const auto deadline = std::chrono::steady_clock::now() + kSocketWait;
  for (;;) {
    if (path_exists(path)) return true;
    int status = 0;
    if (waitpid(server.pid, &status, WNOHANG) == server.pid) {
      mark_exited(session, server.pid, status);
      return false;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto pause = watching ? left : std::min<std::chrono::steady_clock::duration>(left, kSocketCheckPause);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd entry{watch.get(), POLLIN, 0};
    (void)ppoll(&entry, watching ? 1 : 0, &timeout, &waiting);
    if (watching && (entry.revents & POLLIN) != 0) {
      char events[4096];
      while (read(watch.get(), events, sizeof events) > 0) {
      }
    }
  }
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

int32_t program_environment(const AppDefinition& app, const RunnerSettings& settings, const SessionDefinition& session,
                            std::vector<std::string>& environment) {
  environment.clear();
  if (session.envs.size() + app.envs.size() > static_cast<size_t>(kMaxVectorEntries)) return -7;
  environment = session.envs;
  environment.insert(environment.end(), app.envs.begin(), app.envs.end());
  const size_t defined = environment.size();
  for (const std::string& entry : settings.login_environment) {
    if (environment.size() == kMaxEnvironmentEntries) break;
    const size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string_view name(entry.data(), equals + 1);
    const auto first = environment.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(defined);
    if (std::none_of(first, last, [name](const std::string& known) { return known.starts_with(name); })) {
      environment.push_back(entry);
    }
  }
  return 0;
}

int32_t launch_app(AppDefinition& app, const RunnerSettings& settings, const SessionDefinition& session) {
  std::vector<std::string> merged;
  if (program_environment(app, settings, session, merged) != 0) return -7;
  std::vector<char*> environment;
  for (std::string& entry : merged) environment.push_back(entry.data());
  environment.push_back(nullptr);
  Vector arguments;
  if (!arguments.add(app.binary) || !arguments.add_all(app.params)) return -7;

  const pid_t pid = spawn_program(app.binary.c_str(), arguments.data(), environment.data(), settings.close_output);
  if (pid < 0) return -7;
  app.pid = pid;
  if (app.type != AppType::xorg) return 0;
  return wait_for_x_socket(app, const_cast<SessionDefinition&>(session), settings.values.session_number) ? 0 : -7;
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
  // Asleep until a child ends, not polling: hundreds of sessions end at
  // once when the service stops, and a runner that wakes every millisecond
  // takes the processor from the programs it waits for. SIGCHLD stays
  // blocked meanwhile, so that one that comes between the reaping and the
  // wait is pending and ends the wait at once.
  const sigset_t child = signal_set({SIGCHLD});
  sigset_t before;
  (void)sigprocmask(SIG_BLOCK, &child, &before);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(polls);
  for (;;) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) mark_exited(session, pid, status);
    if (pid < 0 || !any_running(session)) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    (void)sigtimedwait(&child, nullptr, &timeout);
  }
  (void)sigprocmask(SIG_SETMASK, &before, nullptr);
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

std::string job_ready_path(const std::string& home, const std::string& job) {
  return home + "/.dorlane-job-" + job;
}

namespace {

// Loads every definition with `settings`' placeholders and launches the
// applications in order. 0, or the first failure (what was started has been
// ended).
int32_t load_and_launch(SessionDefinition& session, const RunnerSettings& settings) {
  if (const int32_t result = load_session_definition(session, settings.values, settings.session_name);
      result != 0) {
    return result;
  }
  for (const std::string& name : session.app_names) {
    AppDefinition app;
    if (const int32_t result = load_app_definition(app, settings.values, name); result != 0) return result;
    session.apps.push_back(std::move(app));
  }
  for (AppDefinition& app : session.apps) {
    if (const int32_t result = launch_app(app, settings, session); result != 0) {
      terminate_all(session);
      return result;
    }
  }
  return 0;
}

bool x_lock_exists(int32_t number) {
  struct stat info {};
  const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
  return lstat(lock.c_str(), &info) == 0;
}

// A job's session: on the first display whose X server gets it.
int32_t launch_on_free_display(SessionDefinition& session, RunnerSettings& settings) {
  int32_t result = -7;
  // The service's choice first: it hands out numbers no other session of
  // its own has, so that the sockets its definitions name in a home that
  // the nodes share never meet.
  int32_t number = settings.values.session_number > 0 ? settings.values.session_number : kJobDisplayFirst;
  for (int attempt = 0; attempt < kJobDisplayTries; ++attempt, ++number) {
    while (x_lock_exists(number) && number < kJobDisplayFirst + 1000) ++number;
    settings.values.session_number = number;
    settings.values.port_number = number;
    session = SessionDefinition{};
    result = load_and_launch(session, settings);
    // Only an X server that ended on its own, before its socket appeared,
    // may have lost the display to another: anything else is final.
    const bool lost_display = result == -7 && !session.apps.empty() && session.apps.front().type == AppType::xorg &&
                              session.apps.front().pid == 0 && x_lock_exists(number);
    if (!lost_display) return result;
  }
  return result;
}

// Writes the display's number where the job's step finds it; the file is
// the session user's own, in their home, never followed if a link.
void tell_job_ready(const RunnerSettings& settings) {
  const std::string path = job_ready_path(settings.values.home_dir, settings.job);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = std::to_string(settings.values.session_number) + "\n";
  (void)!write(fd, text.data(), text.size());
  (void)close(fd);
}

}  // namespace

int32_t run_session(SessionDefinition& session, const RunnerSettings& given) {
  RunnerSettings settings = given;
  // The session's programs start in its user's home (a terminal opens
  // there), never in whatever directory the service runs in.
  if (settings.values.home_dir.empty() || chdir(settings.values.home_dir.c_str()) != 0) (void)chdir("/");
  // Taken before anything is spawned: it becomes close-on-exec here.
  const int channel = take_readiness_channel();
  install_stop_handlers();
  catch_child_signals();
  const sigset_t blocked = watched_signals();
  (void)sigprocmask(SIG_BLOCK, &blocked, nullptr);
  try {
    const int32_t launched =
        settings.job.empty() ? load_and_launch(session, settings) : launch_on_free_display(session, settings);
    if (launched != 0) return launched;
    notify_ready(channel);
    if (!settings.job.empty()) tell_job_ready(settings);
    wait_any(session);
    terminate_all(session);
    if (!settings.job.empty()) (void)unlink(job_ready_path(settings.values.home_dir, settings.job).c_str());
    return 0;
  } catch (const std::bad_alloc&) {
    terminate_all(session);
    return -7;
  }
}

}  // namespace dorlane
