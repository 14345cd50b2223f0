// The service's table of running sessions and the choice of display numbers.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace dorlane {

struct SessionRecord {
  std::string app;      // session definition, passed to the runner after -s
  std::string user;     // Unix user name
  std::string home;     // the user's home directory
  std::string desktop;  // desktop title
  int32_t uid = 0;      // user id the runner runs as
  int32_t gid = 0;      // group id the runner runs as
  int32_t pid = 0;      // the runner's pid, also the id of the group it leads
  int32_t number = 0;   // X display number, unique among entries
  int32_t port = 0;     // session_port + number
};

// Session name -> record, in byte order of the names. An entry lives from
// the fork of its runner until reap_sessions collects that runner.
using SessionRegistry = std::map<std::string, SessionRecord>;

// The one registry of the service.
extern SessionRegistry session_registry;

// Whether display `number` may be handed out: within session_min..
// session_max and at least 1, held by no entry, and its X lock file
// "/tmp/.X<number>-lock" can be created (the probe removes it again).
bool display_available(int32_t number);

// A requested number other than 0 is given back when available, else 0.
// 0 asks for a round-robin search from next_number that probes each number
// of the range at most once; on success next_number moves behind the number
// found, on failure the result is 0 and next_number stays. -3 when a probe
// failed for another reason than an existing lock file (errno tells why):
// then nothing can be said about any display.
int32_t allocate_display(int32_t requested);

// Erases the entries whose runner is `pid`, which ended with the raw wait
// `status`, with one "session NAME: ended, ..." line on standard error each.
void forget_session(int32_t pid, int status);

// Collects every ended child without blocking and forgets the sessions of
// collected runners.
void reap_sessions();

// Ends every session: SIGTERM to each runner's group, up to 500 polls of
// 10 ms, SIGKILL to the rest, up to 500 more polls, a last SIGKILL.
void kill_all_sessions();

}  // namespace dorlane
