// One small file per running session under /run/dorlane/sessions (a
// root-only directory), so that a service that crashed and started again
// can adopt the sessions it left running.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "sessions/registry.h"

namespace dorlane {

inline constexpr const char* kStateDirectory = "/run/dorlane/sessions";

// Makes /run/dorlane (0755) and `path` (0700) when missing and checks that
// `path` is a real directory owned by root and closed to everybody else.
// 0, or -1 with errno set (EPERM when the directory is not trustworthy).
int prepare_private_directory(const char* path);

// Replaces the file at `path` by one holding `text`, with `mode`, owned by
// `uid`:`gid`: written to "<path>.new" (a link there is never followed) and
// renamed over it, so that a reader finds the old file or the whole new one.
// 0, or -1 with errno set (the temporary file is then gone).
int replace_file(const std::string& path, std::string_view text, mode_t mode, uid_t uid, gid_t gid);

// Makes /run/dorlane (0755) and the state directory (0700) when missing and
// checks that the state directory is a real directory owned by root and
// closed to everybody else. 0, or -1 with a line on standard error: state
// files are then neither written nor read.
int prepare_state_directory();

// Writes the session's file (by a temporary file and a rename), named after
// its display number (a cluster session's after its job). 0; -1 after a
// line on standard error when it could not be written (a full file
// system): a session without its file would be lost to a restarted service.
// 0 without a usable state directory (nothing is kept then at all).
int save_session_state(const std::string& name, const SessionRecord& record);

// Removes the session's file, and the files of its viewer tickets.
void remove_session_state(const SessionRecord& record);

struct SavedSession {
  std::string name;
  SessionRecord record;  // user, uid, gid, number, port, pid, start_time, cgroup, view_socket, xauthority
};

// Every state file that can be trusted. One that is unreadable, malformed
// or names a cgroup outside `cgroup_base` is reported and renamed
// "NAME.bad", never used.
std::vector<SavedSession> load_session_states(const std::string& cgroup_base);

}  // namespace dorlane
