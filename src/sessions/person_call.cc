/*
 * Builds the description of a child call and logs what such calls print. For a person, person_call
 * makes the cgroup first and limit_session_cgroup then writes its limits, before the call is
 * handed back to be run. A cgroup failure is logged and costs the call its cgroup, not the call
 * itself.
 */
#include "sessions/person_call.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "config/service_config.h"
#include "log/log_line.h"
#include "process/cgroup.h"
#include "sessions/registry.h"

namespace dorlane {

int limit_session_cgroup(const std::string& cgroup) {
  const SessionLimits& limits = service_config.session_limits;
  if (limits.processes != 0 && cgroup_has_controller(cgroup, "pids")) {
    // A failure returns before memory.max is tried, so the cgroup may be left partly limited.
    if (const int result = set_cgroup_value(cgroup, "pids.max", std::to_string(limits.processes))) return result;
  }
  if (limits.address_space_mb != 0 && cgroup_has_controller(cgroup, "memory")) {
    // Megabytes to bytes: 512 becomes 536870912.
    const std::string bytes = std::to_string(limits.address_space_mb << 20);
    if (const int result = set_cgroup_value(cgroup, "memory.max", bytes)) return result;
  }
  return 0;
}

ChildCall person_call(int32_t uid, int32_t gid, std::vector<std::string> argv, std::vector<std::string> env,
                      std::chrono::milliseconds limit, size_t most) {
  ChildCall call;
  call.argv = std::move(argv);
  call.env = std::move(env);
  call.limit = limit;
  call.most = most;
  if (uid <= 0) return call;
  call.setup = as_user(static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  const SessionLimits& limits = service_config.session_limits;
  call.setup.limits = {{RLIMIT_NPROC, limits.processes},
                       {RLIMIT_NOFILE, limits.open_files},
                       {RLIMIT_AS, limits.address_space_mb << 20}};
  // Counts up for the life of the process, so no two calls share a cgroup path.
  static uint64_t next_id = 0;
  const std::string path = call_cgroup_path(++next_id);
  if (path.empty()) return call;
  if (const int result = create_cgroup(path); result != 0) {
    std::fprintf(stderr, "dorlane: cgroup %s: %s; the call runs in its process group alone\n", path.c_str(),
                 std::strerror(-result));
    return call;
  }
  if (limit_session_cgroup(path) != 0) {
    std::fprintf(stderr, "dorlane: cgroup %s: the session limits cannot be set; the call runs in its process group alone\n",
                 path.c_str());
    (void)remove_cgroup(path);
    return call;
  }
  // Set last: the early returns above must not name a cgroup that was never made or is already
  // removed.
  call.cgroup = path;
  return call;
}

void log_call_output(const std::string& name, const char* what, const std::string& output) {
  const std::string prefix = "session " + log_safe(name) + ": " + what + ": ";
  for_each_output_line(output, [&prefix](std::string_view line) {
    // A string_view need not end in a null byte, hence the explicit length.
    std::fprintf(stderr, "%s%.*s\n", prefix.c_str(), static_cast<int>(line.size()), line.data());
  });
}

}  // namespace dorlane
