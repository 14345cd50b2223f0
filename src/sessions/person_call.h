// Programs the service runs for a session or a person: as the person where
// they touch what is the person's (their screen, their jobs), each call in
// a cgroup of its own with the sessions' limits, so that nothing a person's
// program leaves behind stays in the service's cgroup or outlives the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "process/child_call.h"

namespace dorlane {

// A call of `argv` with `env`, bounded by `limit` and `most` bytes, as
// root (uid 0) or dropped to `uid` and `gid`. Run as a person, it gets the
// session limits (resource limits, and the cgroup's where the controllers
// are enabled) and a cgroup of its own below session_cgroup_base(), made
// here; without cgroup2 its process group alone is what the call ends.
ChildCall person_call(int32_t uid, int32_t gid, std::vector<std::string> argv, std::vector<std::string> env,
                      std::chrono::milliseconds limit, size_t most);

// Applies the session limits that a cgroup's controllers can hold (only
// those the administrator enabled for the service's subtree). 0 or -errno.
int limit_session_cgroup(const std::string& cgroup);

// One log line a line of `output`: "session NAME: WHAT: LINE".
void log_call_output(const std::string& name, const char* what, const std::string& output);

}  // namespace dorlane
