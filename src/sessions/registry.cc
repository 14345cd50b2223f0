#include "sessions/registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "codes/rpc_error.h"
#include "config/service_config.h"
#include "process/child.h"

namespace dorlane {

SessionRegistry session_registry;

namespace {

using HeldNumbers = std::unordered_set<int32_t>;

enum class Probe { Free, Taken, Failed };

// Whether an X server holds the display's lock file. Creating it with
// O_EXCL neither follows nor replaces anything already there. Any failure
// but an existing file says nothing about the display (no descriptors left,
// a full or read-only /tmp): Failed, with errno kept.
Probe probe_lock_file(int32_t number) {
  char path[64];
  std::snprintf(path, sizeof path, "/tmp/.X%d-lock", number);
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? Probe::Taken : Probe::Failed;
  (void)close(fd);
  (void)unlink(path);
  return Probe::Free;
}

bool in_range(int32_t number) {
  // 0 asks for automatic choice and negative numbers name no display.
  return number >= 1 && number >= service_config.session_min && number <= service_config.session_max;
}

HeldNumbers held_numbers() {
  HeldNumbers held;
  held.reserve(session_registry.size());
  for (const auto& entry : session_registry) held.insert(entry.second.number);
  return held;
}

Probe probe_among(int32_t number, const HeldNumbers& held) {
  if (!in_range(number) || held.count(number) != 0) return Probe::Taken;
  return probe_lock_file(number);
}

int32_t following(int32_t number) {
  return number >= service_config.session_max ? service_config.session_min : number + 1;
}

void signal_all(int signal_number) {
  for (const auto& entry : session_registry) (void)signal_group(entry.second.pid, signal_number);
}

// Reaps, then polls up to 500 times 10 ms; true once the registry is empty.
bool wait_for_empty_registry() {
  reap_sessions();
  for (int poll = 0; poll < 500 && !session_registry.empty(); ++poll) {
    (void)usleep(10000);
    reap_sessions();
  }
  return session_registry.empty();
}

}  // namespace

bool display_available(int32_t number) { return probe_among(number, held_numbers()) == Probe::Free; }

int32_t allocate_display(int32_t requested) {
  // One set of held numbers per call keeps a search linear in the size of
  // the registry, however many candidates it probes.
  const HeldNumbers held = held_numbers();
  if (requested != 0) {
    switch (probe_among(requested, held)) {
      case Probe::Free: return requested;
      case Probe::Taken: return 0;
      case Probe::Failed: return code(RpcError::SpawnFailed);
    }
  }

  const int32_t start = service_config.next_number;
  int32_t candidate = start;
  do {
    switch (probe_among(candidate, held)) {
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
    forget_session(pid, status);
  }
}

void forget_session(int32_t pid, int status) {
  for (auto entry = session_registry.begin(); entry != session_registry.end();) {
    if (entry->second.pid != pid) {
      ++entry;
      continue;
    }
    std::fprintf(stderr, "session %s: ended, %s\n", entry->first.c_str(), describe_wait_status(status).c_str());
    entry = session_registry.erase(entry);
  }
}

void kill_all_sessions() {
  signal_all(SIGTERM);
  if (wait_for_empty_registry()) return;
  signal_all(SIGKILL);
  if (wait_for_empty_registry()) return;
  signal_all(SIGKILL);
  reap_sessions();
}

}  // namespace dorlane
