#include "sessions/registry.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <deque>
#include <poll.h>

#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "codes/rpc_error.h"
#include "config/service_config.h"
#include "log/log_line.h"
#include "process/cgroup.h"
#include "process/event_loop.h"
#include "process/child.h"
#include "process/output_relay.h"
#include "sessions/slurm.h"
#include "sessions/state.h"
#include "sessions/viewer.h"

namespace dorlane {

SessionRegistry session_registry;

namespace {

using HeldNumbers = std::unordered_set<int32_t>;

// Displays of sessions that have left the registry but are still ending.
std::unordered_map<int32_t, int> held_displays;

// Whether something accepts connections on the Unix socket at `path`.
bool socket_accepts(const char* path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;  // cannot tell: treat as live
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  const bool accepts = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN ||
                       errno == EINPROGRESS;
  (void)close(fd);
  return accepts;
}

enum class Probe { Free, Taken, Failed };

// The pid an X server wrote into its lock file (as text, blanks around it),
// when `fd` is a regular file holding nothing else; else 0.
pid_t lock_holder(int fd) {
  char text[32];
  const ssize_t got = read(fd, text, sizeof text - 1);
  if (got <= 0) return 0;
  text[got] = '\0';
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  while (*end == ' ' || *end == '\n') ++end;
  return *end == '\0' && pid > 0 && pid <= INT32_MAX ? static_cast<pid_t>(pid) : 0;
}

// /tmp and /tmp/.X11-unix, opened once per allocation. Every name the probe
// reads or removes is looked up below these handles, never along a path
// that someone could change meanwhile: /tmp/.X11-unix may have been put
// there by any local user, a symbolic link to a directory of root's say.
class XDirectories {
 public:
  XDirectories() = default;
  ~XDirectories() {
    for (int fd : {tmp_, sockets_}) {
      if (fd >= 0) (void)close(fd);
    }
  }
  XDirectories(const XDirectories&) = delete;
  XDirectories& operator=(const XDirectories&) = delete;

  // Opens both; /tmp/.X11-unix is made (root's, 1777) when missing and must
  // otherwise be a real directory owned by root with mode 1777. 0, or -1
  // with errno set (EPERM for a directory that is not so) and a line on
  // standard error.
  int open_checked() {
    tmp_ = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tmp_ < 0) return -1;
    if (mkdirat(tmp_, ".X11-unix", 01777) == 0) {
      const int made = openat(tmp_, ".X11-unix", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // mkdir's mode went through the umask.
      if (made >= 0) (void)fchmod(made, 01777);
      sockets_ = made;
    } else {
      sockets_ = openat(tmp_, ".X11-unix", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    struct stat info {};
    if (sockets_ < 0 || fstat(sockets_, &info) != 0 || info.st_uid != 0 || (info.st_mode & 07777) != 01777) {
      const int error = sockets_ < 0 && errno != ELOOP && errno != ENOTDIR ? errno : EPERM;
      std::fprintf(stderr, "dorlane: /tmp/.X11-unix is not a directory of root's with mode 1777; no display is "
                           "handed out until it is\n");
      errno = error;
      return -1;
    }
    return 0;
  }
  int tmp() const { return tmp_; }
  int sockets() const { return sockets_; }

 private:
  int tmp_ = -1;
  int sockets_ = -1;
};

// A display whose X server was killed outright keeps its lock file and
// socket; X servers take such a display over, but a server running as
// another user cannot remove them in the sticky /tmp. Removes both when the
// lock is a regular file naming a process that no longer exists and the
// socket, if any, is a socket nobody accepts on; true when it did. Nothing
// is followed, and nothing of a live server is touched: the lock is removed
// only if it is still the very file that was judged.
bool clear_stale_display(const XDirectories& directories, int32_t number, const char* lock) {
  const int fd = openat(directories.tmp(), lock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat judged {};
  const bool regular = fstat(fd, &judged) == 0 && S_ISREG(judged.st_mode);
  const pid_t holder = regular ? lock_holder(fd) : 0;
  (void)close(fd);
  if (holder == 0 || kill(holder, 0) == 0 || errno != ESRCH) return false;

  char socket_name[32];
  std::snprintf(socket_name, sizeof socket_name, "X%d", number);
  struct stat socket_info {};
  if (fstatat(directories.sockets(), socket_name, &socket_info, AT_SYMLINK_NOFOLLOW) == 0) {
    // Connected through the handle, so that the socket judged is the one in
    // the directory that was checked.
    char socket_path[64];
    std::snprintf(socket_path, sizeof socket_path, "/proc/self/fd/%d/%s", directories.sockets(), socket_name);
    if (!S_ISSOCK(socket_info.st_mode) || socket_accepts(socket_path)) return false;
    (void)unlinkat(directories.sockets(), socket_name, 0);
  }
  struct stat now {};
  if (fstatat(directories.tmp(), lock, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != judged.st_dev ||
      now.st_ino != judged.st_ino) {
    return false;
  }
  if (unlinkat(directories.tmp(), lock, 0) != 0) return false;
  std::fprintf(stderr, "dorlane: display %d: removed the stale lock of process %d\n", number, holder);
  return true;
}

// The stale lock and socket of display `number`, removed under the checks
// of clear_stale_display (nothing of a live server is touched).
void clear_display_leftovers(int32_t number) {
  XDirectories directories;
  if (directories.open_checked() != 0) return;
  char name[32];
  std::snprintf(name, sizeof name, ".X%d-lock", number);
  (void)clear_stale_display(directories, number, name);
}

// Whether an X server holds the display's lock file. Creating it with
// O_EXCL neither follows nor replaces anything already there. Any failure
// but an existing file says nothing about the display (no descriptors left,
// a full or read-only /tmp): Failed, with errno kept.
Probe probe_lock_file(const XDirectories& directories, int32_t number) {
  char name[32];
  std::snprintf(name, sizeof name, ".X%d-lock", number);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = openat(directories.tmp(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)close(fd);
      (void)unlinkat(directories.tmp(), name, 0);
      return Probe::Free;
    }
    if (errno != EEXIST) return Probe::Failed;
    if (attempt == 0 && !clear_stale_display(directories, number, name)) return Probe::Taken;
  }
  return Probe::Taken;
}

bool in_range(int32_t number) {
  // 0 asks for automatic choice and negative numbers name no display.
  return number >= 1 && number >= service_config.session_min && number <= service_config.session_max;
}

HeldNumbers held_numbers() {
  HeldNumbers held;
  held.reserve(session_registry.size() + held_displays.size());
  // A cluster session's number is a display of its node, not of this host.
  for (const auto& entry : session_registry) {
    if (entry.second.engine == EngineKind::Local) held.insert(entry.second.number);
  }
  for (const auto& entry : held_displays) held.insert(entry.first);
  return held;
}

Probe probe_among(const XDirectories& directories, int32_t number, const HeldNumbers& held) {
  if (!in_range(number) || held.count(number) != 0) return Probe::Taken;
  return probe_lock_file(directories, number);
}

int32_t following(int32_t number) {
  return number >= service_config.session_max ? service_config.session_min : number + 1;
}

void signal_all(int signal_number) {
  for (const auto& entry : session_registry) (void)signal_runner(entry.second, signal_number);
}

// Whether an adopted runner's pidfd says it has ended.
bool pidfd_ended(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Whether the runner of `record` is known to have ended: its pid may name
// another process by now.
bool runner_ended(const SessionRecord& record) {
  return record.runner_gone || (record.adopted && (record.pidfd < 0 || pidfd_ended(record.pidfd)));
}

// Collects ended runners: the service's own children by waitpid, adopted
// ones (not its children) by their start time; entries whose runner had
// already ended go as well. True once the registry is empty.
bool collect_ended_runners() {
  reap_sessions();
  std::vector<int32_t> gone;
  for (const auto& [name, record] : session_registry) {
    if (runner_ended(record)) {
      gone.push_back(record.pid);
    }
  }
  for (int32_t pid : gone) forget_session(pid, "runner gone");
  return session_registry.empty();
}

// Collects, then polls up to 500 times 10 ms; true once the registry is empty.
bool wait_for_empty_registry() {
  if (collect_ended_runners()) return true;
  for (int poll = 0; poll < 500; ++poll) {
    (void)usleep(10000);
    if (collect_ended_runners()) return true;
  }
  return false;
}

}  // namespace

namespace {

std::map<std::string, size_t> pending_starts;

}  // namespace

std::pair<SessionRegistry::iterator, SessionRegistry::iterator> scope_entries(const std::string& scope) {
  const auto first = session_registry.lower_bound(scope);
  auto last = first;
  while (last != session_registry.end() && last->first.compare(0, scope.size(), scope) == 0) ++last;
  return {first, last};
}

size_t sessions_in_scope(const std::string& scope) {
  const auto [first, last] = scope_entries(scope);
  const auto pending = pending_starts.find(scope);
  return static_cast<size_t>(std::distance(first, last)) + (pending != pending_starts.end() ? pending->second : 0);
}

size_t all_sessions() {
  size_t pending = 0;
  for (const auto& [scope, count] : pending_starts) pending += count;
  return session_registry.size() + pending;
}

bool host_draining = false;

uint32_t host_capacity() {
  if (service_config.capacity != 0) return service_config.capacity;
  const int64_t range = static_cast<int64_t>(service_config.session_max) - service_config.session_min + 1;
  return range < 1 ? 0U : static_cast<uint32_t>(std::min<int64_t>(range, UINT32_MAX));
}

PendingStart::PendingStart(std::string scope) : scope_(std::move(scope)), counted_(true) { ++pending_starts[scope_]; }

void PendingStart::release() {
  if (!counted_) return;
  counted_ = false;
  const auto found = pending_starts.find(scope_);
  if (found != pending_starts.end() && --found->second == 0) pending_starts.erase(found);
}

void hold_display(int32_t number) { ++held_displays[number]; }

void release_display(int32_t number) {
  const auto found = held_displays.find(number);
  if (found != held_displays.end() && --found->second <= 0) held_displays.erase(found);
}

int relay_session_output(EventLoop& loop, const std::string& name, const char* what) {
  return relay_output(loop, [prefix = "session " + log_safe(name) + ": " + what + ": "](std::string_view line) {
    std::fprintf(stderr, "%s%.*s\n", prefix.c_str(), static_cast<int>(line.size()), line.data());
  });
}

int signal_runner(const SessionRecord& record, int signal_number) {
  // A session without a runner of this host (a cluster job) has no group here.
  if (runner_ended(record) || record.pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  // An adopted runner is not the service's child: it led its group long ago.
  return record.adopted ? signal_group(record.pid, signal_number) : signal_child_group(record.pid, signal_number);
}

bool display_available(int32_t number) {
  XDirectories directories;
  return directories.open_checked() == 0 && probe_among(directories, number, held_numbers()) == Probe::Free;
}

int32_t allocate_display(int32_t requested) {
  // One set of held numbers per call keeps a search linear in the size of
  // the registry, however many candidates it probes.
  const HeldNumbers held = held_numbers();
  XDirectories directories;
  if (directories.open_checked() != 0) return code(RpcError::SpawnFailed);
  if (requested != 0) {
    switch (probe_among(directories, requested, held)) {
      case Probe::Free: return requested;
      case Probe::Taken: return 0;
      case Probe::Failed: return code(RpcError::SpawnFailed);
    }
  }

  const int32_t start = service_config.next_number;
  int32_t candidate = start;
  do {
    switch (probe_among(directories, candidate, held)) {
      case Probe::Free:
        service_config.next_number = following(candidate);
        return candidate;
      case Probe::Taken:
        break;
      case Probe::Failed:
        return code(RpcError::SpawnFailed);
    }
    candidate = following(candidate);
  } while (candidate != start);
  return 0;
}

void reap_sessions() {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    forget_session(pid, describe_wait_status(status));
  }
}

namespace {

std::deque<EndedSession>& ended_sessions() {
  static std::deque<EndedSession> ended;
  return ended;
}

int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void note_ended(const std::string& name, const SessionRecord& record, const std::string& how) {
  std::deque<EndedSession>& ended = ended_sessions();
  const int64_t now = wall_seconds();
  while (!ended.empty() && (ended.size() >= kEndedKept || now - ended.front().at > kEndedKeptSeconds)) {
    ended.pop_front();
  }
  std::string reason = record.stopped_by;
  if (reason.empty()) reason = how == "exit status 0" ? "closed" : "failed";
  ended.push_back(EndedSession{name, reason, now});
}

}  // namespace

std::vector<EndedSession> recently_ended(const std::string& scope) {
  std::vector<EndedSession> found;
  const int64_t now = wall_seconds();
  const std::deque<EndedSession>& ended = ended_sessions();
  for (auto entry = ended.rbegin(); entry != ended.rend(); ++entry) {
    if (now - entry->at > kEndedKeptSeconds) break;
    if (entry->name.starts_with(scope)) found.push_back(*entry);
  }
  return found;
}

void forget_session(int32_t pid, const std::string& how) {
  for (auto entry = session_registry.begin(); entry != session_registry.end();) {
    if (entry->second.pid != pid) {
      ++entry;
      continue;
    }
    std::fprintf(stderr, "session %s: ended, %s\n", log_safe(entry->first).c_str(), how.c_str());
    note_ended(entry->first, entry->second, how);
    remove_viewer_tickets(entry->second);
    remove_session_state(entry->second);
    entry = session_registry.erase(entry);
  }
}

void session_runner_ended(EventLoop& loop, const SessionRecord& record, const std::string& how) {
  for (auto& [name, entry] : session_registry) {
    if (entry.pid != record.pid) continue;
    entry.runner_gone = true;
    entry.pidfd = -1;  // closed by whoever watched it
    // The desktop is going away: its viewer tickets stop working now, not
    // once the last of its processes has been ended.
    remove_viewer_tickets(entry);
    entry.view_tickets.clear();
  }
  hold_display(record.number);
  auto forget = [record, how] {
    forget_session(record.pid, how);
    remove_session_state(record);
    // An X server killed outright leaves its lock and socket; with the
    // session's processes gone they are stale, and go now rather than at
    // the display's next start.
    clear_display_leftovers(record.number);
    release_display(record.number);
  };
  if (record.cgroup.empty()) {
    forget();
    return;
  }
  sweep_cgroup(loop, record.cgroup, kCgroupGrace, forget);
}

namespace {

std::string& instance_name() {
  static std::string name;
  return name;
}

}  // namespace

void set_service_instance(const std::string& listener) {
  char host[256] = "";
  (void)gethostname(host, sizeof host - 1);
  // FNV-1a: short, stable across runs and builds.
  uint64_t hash = 14695981039346656037ULL;
  for (const char c : std::string(host) + '\0' + listener) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hash ^ (hash >> 32)));
  instance_name() = text;
}

std::string session_cgroup_path(int32_t number) {
  const std::string& base = session_cgroup_base();
  if (base.empty()) return {};
  const std::string& instance = instance_name();
  return base + "/session-" + (instance.empty() ? "" : instance + "-") + std::to_string(number);
}

std::string call_cgroup_path(uint64_t id) {
  const std::string& base = session_cgroup_base();
  if (base.empty()) return {};
  return base + "/call-" + instance_name() + "-" + std::to_string(getpid()) + "-" + std::to_string(id);
}

bool own_call_cgroup(const std::string& path) {
  const std::string& base = session_cgroup_base();
  const std::string prefix = base + "/call-" + instance_name() + "-";
  return !base.empty() && path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         path.find('/', prefix.size()) == std::string::npos;
}

bool own_session_cgroup(const std::string& path, int32_t number) {
  const std::string& base = session_cgroup_base();
  return !base.empty() && (path == session_cgroup_path(number) || path == base + "/session-" + std::to_string(number));
}

const std::string& session_cgroup_base() {
  static const std::string base = [] {
    std::string found = own_cgroup_directory();
    if (found.empty()) {
      std::fprintf(stderr, "dorlane: no writable cgroup2 hierarchy: sessions are tracked by their process groups only\n");
    }
    return found;
  }();
  return base;
}

void kill_all_sessions() {
  // Cluster sessions are jobs: cancelled, and forgotten with their files.
  cancel_cluster_sessions();
  // The runners end their applications; whatever is left in a cgroup
  // afterwards (a program that left its process group, or everything of a
  // runner killed outright) is ended through the cgroup.
  std::vector<SessionRecord> sessions;
  for (const auto& entry : session_registry) sessions.push_back(entry.second);
  signal_all(SIGTERM);
  if (!wait_for_empty_registry()) {
    signal_all(SIGKILL);
    if (!wait_for_empty_registry()) {
      signal_all(SIGKILL);
      (void)collect_ended_runners();
    }
  }
  std::vector<std::string> cgroups;
  for (const SessionRecord& record : sessions) {
    if (!record.cgroup.empty()) cgroups.push_back(record.cgroup);
  }
  sweep_cgroups_now(cgroups, kCgroupGrace);
  for (const SessionRecord& record : sessions) remove_session_state(record);
}

}  // namespace dorlane
