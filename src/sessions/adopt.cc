#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "log/log_line.h"
#include "process/cgroup.h"
#include "process/event_loop.h"
#include "sessions/registry.h"
#include "sessions/slurm.h"
#include "sessions/state.h"
#include "sessions/stats.h"
#include "sessions/viewer.h"

namespace dorlane {
namespace {

// glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A session cgroup of this service that no state file names (its file was
// never written, or was lost) holds processes nobody can reach through the
// service any more: they are ended, with a line each.
void sweep_unknown_cgroups(EventLoop& loop, const std::set<std::string>& known) {
  const std::string& base = session_cgroup_base();
  if (base.empty()) return;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    const std::string path = entry.path().string();
    const std::string name = entry.path().filename().string();
    if (own_call_cgroup(path)) {
      // A program an earlier run started for a person, cut off by the
      // restart: nothing waits for it any more.
      if (cgroup_populated(path)) kill_cgroup(path);
      sweep_cgroup(loop, path, std::chrono::milliseconds(0), [] {});
      continue;
    }
    const size_t dash = name.rfind('-');
    if (name.rfind("session-", 0) != 0 || dash == std::string::npos || known.count(path) != 0) continue;
    char* end = nullptr;
    const long number = std::strtol(name.c_str() + dash + 1, &end, 10);
    if (*end != '\0' || number < 1 || number > INT32_MAX || path != session_cgroup_path(static_cast<int32_t>(number))) {
      continue;  // not one of this service's (another service's, or of an older version)
    }
    if (!cgroup_populated(path)) {
      (void)remove_cgroup(path);
      continue;
    }
    std::fprintf(stderr, "dorlane: cgroup %s belongs to no session this service knows: ending what runs in it\n",
                 path.c_str());
    sweep_cgroup(loop, path, kCgroupGrace, [] {});
  }
}

}  // namespace

void adopt_sessions(EventLoop& loop) {
  // Tickets of an earlier run: that run alone knew them, and they last a
  // minute at most. A viewer asks for a new one.
  if (prepare_viewer_directory() == 0) remove_all_viewer_tickets();
  if (prepare_state_directory() != 0) return;
  std::set<std::string> known;
  for (SavedSession& saved : load_session_states(session_cgroup_base())) {
    SessionRecord& record = saved.record;
    if (!record.cgroup.empty()) known.insert(record.cgroup);
    if (record.engine == EngineKind::Slurm) {
      // A job outlives the service: squeue tells whether it still runs.
      if (session_registry.count(saved.name) == 0) adopt_cluster_session(loop, saved.name, record);
      continue;
    }
    // The pidfd first: from then on it names this very process whatever
    // becomes of the pid, so the start time compared next is its own.
    int pidfd = open_pidfd(record.pid);
    if (pidfd >= 0 && (record.start_time == 0 || process_start_time(record.pid) != record.start_time)) {
      (void)close(pidfd);
      pidfd = -1;
    }
    if (pidfd < 0 || session_registry.count(saved.name) != 0) {
      if (pidfd >= 0) (void)close(pidfd);
      std::fprintf(stderr, "session %s: runner %d is gone; cleaning up after it\n", log_safe(saved.name).c_str(),
                   record.pid);
      if (record.cgroup.empty()) {
        remove_session_state(record);
      } else {
        sweep_cgroup(loop, record.cgroup, kCgroupGrace, [record] { remove_session_state(record); });
      }
      continue;
    }
    record.adopted = true;
    record.pidfd = pidfd;
    session_registry.emplace(saved.name, record);
    count_adopted_session();
    std::fprintf(stderr, "session %s: adopted: user %s uid %d gid %d display %d runner %d\n",
                 log_safe(saved.name).c_str(), log_safe(record.user).c_str(), record.uid, record.gid,
                 record.number, record.pid);
    // Not the service's child: its end shows as the pidfd becoming readable.
    loop.watch(pidfd, POLLIN, [&loop, pidfd, record](short) {
      loop.unwatch(pidfd);
      (void)close(pidfd);
      session_runner_ended(loop, record, "runner gone (adopted, not a child of this service)");
    });
  }
  sweep_unknown_cgroups(loop, known);
}

}  // namespace dorlane
