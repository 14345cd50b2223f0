// The service's table of running sessions and the choice of display numbers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dorlane {

// Where a session runs (see sessions/engine.h).
enum class EngineKind { Local, Slurm };

struct SessionRecord {
  EngineKind engine = EngineKind::Local;
  std::string app;      // session definition, passed to the runner after -s
  std::string user;     // Unix user name
  std::string home;     // the user's home directory
  std::string desktop;  // desktop title
  int32_t uid = 0;      // user id the runner runs as
  int32_t gid = 0;      // group id the runner runs as
  int32_t pid = 0;      // the runner's pid, also the id of the group it leads
  int32_t number = 0;   // X display number, unique among entries
  int32_t port = 0;     // session_port + number
  std::string cgroup;   // the session's cgroup directory; "" without cgroup2
  uint64_t start_time = 0;   // the runner's start time, telling a reused pid apart
  std::string view_socket;   // where the session serves its screen to the viewer; "" for none
  std::vector<std::string> view_tickets;  // ids of the viewer tickets handed out and not yet expired
  std::string xauthority;    // the XAUTHORITY its programs get from the definition; "" for none
  int pidfd = -1;            // adopted sessions: a pidfd of the runner, readable once it has ended
  bool adopted = false;      // started by an earlier run of the service: not its child
  bool runner_gone = false;  // the runner has ended; what is left in the cgroup is being ended
  bool stopping = false;     // a stop was asked: it is ending for every caller from then on
  // Who asked it to stop, for "ended": "stopped" (its owner, or the
  // administrator's own session) or "administrator" (stopped for a person).
  std::string stopped_by;
  bool starting = false;     // its start has not been answered yet
  // A cluster session (engine Slurm): pid is 0, cgroup "", and number the
  // display on its node once it is up (0 before).
  std::string job;           // the job's id, as sbatch gave it
  std::string host;          // the node it runs on, "" while it has none
  std::string state;         // "queued", "starting", "running" or "ending"
  int64_t ends = 0;          // when the job's time ends (seconds since the epoch), 0 when not known
  int64_t submitted = 0;     // when it was submitted (seconds since the epoch)
  int32_t held_display = 0;  // the display number the service handed its job, held (hold_display) until it is gone
};

// Session name -> record, in byte order of the names. An entry lives from
// the fork of its runner until reap_sessions collects that runner.
using SessionRegistry = std::map<std::string, SessionRecord>;

// The one registry of the service.
extern SessionRegistry session_registry;

// Whether display `number` may be handed out: within session_min..
// session_max and at least 1, held by no entry nor by hold_display, and its
// X lock file "/tmp/.X<number>-lock" can be created (the probe removes it
// again). A stale lock (a regular file naming a process that no longer
// exists, its socket accepting nobody) is removed with its socket and holds
// nothing. Only while /tmp/.X11-unix is a directory of root's with mode 1777
// (made so when missing): names are looked up and removed below handles of
// /tmp and of that directory, never followed.
bool display_available(int32_t number);

// A requested number other than 0 is given back when available, else 0.
// 0 asks for a round-robin search from next_number that probes each number
// of the range at most once; on success next_number moves behind the number
// found, on failure the result is 0 and next_number stays. -3 when a probe
// failed for another reason than an existing lock file, or /tmp/.X11-unix
// is not as display_available requires (errno tells why): then nothing can
// be said about any display.
int32_t allocate_display(int32_t requested);

// The entries whose names begin with `scope` (a person's "alice/"), in name
// order, as [first, last). With scope "" every entry.
std::pair<SessionRegistry::iterator, SessionRegistry::iterator> scope_entries(const std::string& scope);

// How many sessions have a registry name beginning with `scope`, starts that
// have not registered yet included.
size_t sessions_in_scope(const std::string& scope);

// Every session of the service, starts not registered yet included: what
// counts against the host's capacity.
size_t all_sessions();

// The host takes no new sessions (`dorlanectl drain on`); the running ones
// are untouched. Set by the "drain" method, read by the access checks.
extern bool host_draining;

// The most sessions this host takes: "capacity", or the size of the display
// range when it is not set.
uint32_t host_capacity();

// A start under `scope` that has passed its checks but is not registered
// yet (it may wait for useradd): counted by sessions_in_scope from
// construction until release() or destruction.
class PendingStart {
 public:
  PendingStart() = default;
  explicit PendingStart(std::string scope);
  ~PendingStart() { release(); }
  PendingStart(const PendingStart&) = delete;
  PendingStart& operator=(const PendingStart&) = delete;
  void release();

 private:
  std::string scope_;
  bool counted_ = false;
};

// Keeps display `number` from being handed out, beside the numbers of the
// registered sessions, until as many release_display calls: a session that
// is gone from the registry but whose processes are still being ended keeps
// its display, and with it the name of its state file. Counted.
void hold_display(int32_t number);
void release_display(int32_t number);

class EventLoop;

// A relay of a child's output (relay_output) whose lines go to standard
// error as "session NAME: WHAT: LINE". Its write end, or -1.
int relay_session_output(EventLoop& loop, const std::string& name, const char* what);

// Signals the group of a session's runner, unless the runner is known to
// have ended (runner_gone, or an adopted runner's pidfd says so): its pid
// may then name another process. 0, or -1 with errno (ESRCH when ended).
int signal_runner(const SessionRecord& record, int signal_number);

// Erases the entries whose runner is `pid` and their state files, with one
// "session NAME: ended, HOW" line on standard error each.
void forget_session(int32_t pid, const std::string& how);

// Why a session that left the registry ended, kept for a while so that the
// page can say it: "stopped", "administrator", "closed" (its runner ended
// by itself, its last program gone) or "failed" (the runner ended any
// other way).
struct EndedSession {
  std::string name;    // its registry name
  std::string reason;
  int64_t at = 0;      // when it left the registry (seconds since the epoch)
};
inline constexpr int64_t kEndedKeptSeconds = 600;
inline constexpr size_t kEndedKept = 256;

// The sessions whose names begin with `scope` that ended in the last
// kEndedKeptSeconds, the latest first.
std::vector<EndedSession> recently_ended(const std::string& scope);

// The runner of `record` has ended (`how` says how): its entry stays, marked,
// while what is left in its cgroup is ended (sweep_cgroup, kCgroupGrace);
// then the entry and its state file go, with the "ended" line. Without a
// cgroup that happens at once. Its display is held (hold_display) until then,
// whether or not the entry is still there.
void session_runner_ended(EventLoop& loop, const SessionRecord& record, const std::string& how);

// At start: every session that an earlier run of the service left running
// (its state file names a runner that is still that process) is registered
// again and watched through a pidfd; it answers status, stop and setsize as
// before, keeps its name and display, and ends with the kill-all. Sessions
// whose runner is gone are cleaned up: their cgroup emptied and removed,
// their state file deleted.
void adopt_sessions(EventLoop& loop);

// Collects every ended child without blocking and forgets the sessions of
// collected runners.
void reap_sessions();

// Ends every session: SIGTERM to each runner's group, up to 500 polls of
// 10 ms, SIGKILL to the rest, up to 500 more polls, a last SIGKILL; then
// whatever is left in the sessions' cgroups, all at once (SIGTERM to all,
// one kCgroupGrace for all, cgroup.kill for all), and their state files.
void kill_all_sessions();

// The directory below which sessions get their cgroups: the service's own
// cgroup on a writable cgroup2 mount, found once. Without one it is "" and
// the first call says so on standard error: sessions are then tracked by
// their process groups only.
const std::string& session_cgroup_base();

// Names this service among the others on the machine, from the host's name
// and its listening socket's path: two services in one cgroup (tests,
// containers) never name a session cgroup alike, and a service that starts
// again on the same socket finds its sessions' cgroups again. Call once,
// before the first session.
void set_service_instance(const std::string& listener);

// The cgroup of the session on display `number`:
// session_cgroup_base()/session-INSTANCE-NUMBER ("" without cgroup2).
std::string session_cgroup_path(int32_t number);

// The cgroup of a program run for a person (person_call), `id` unique in
// this run: session_cgroup_base()/call-INSTANCE-PID-ID ("" without cgroup2).
std::string call_cgroup_path(uint64_t id);

// Whether `path` is such a cgroup of this service (of any run of it): a
// service that starts again ends what an earlier run's calls left.
bool own_call_cgroup(const std::string& path);

// Whether `path` is one of this service's session cgroups for `number`
// (session_cgroup_path, or the "session-NUMBER" of earlier versions).
bool own_session_cgroup(const std::string& path, int32_t number);

// What is left in a session's cgroup gets this long after SIGTERM before
// cgroup.kill.
inline constexpr std::chrono::milliseconds kCgroupGrace{2000};

}  // namespace dorlane
