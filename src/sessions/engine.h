// Where a session runs: on this host (its runner a child of the service) or
// as a job on a cluster node. The handlers, the registry's kill-all and the
// viewer ask the session's engine and never which kind they hold; what an
// engine's own tools call things (job ids, node names) stays inside it, and
// callers see of it only the documented members "host", "job", "state" and
// "ends".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"
#include "sessions/registry.h"

namespace dorlane {

class EventLoop;

// A program that acts on a session's screen as the session's user.
struct ScreenCommand {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

class SessionEngine {
 public:
  virtual ~SessionEngine() = default;

  // "local" or "slurm", for the figures and log lines.
  virtual const char* name() const = 0;

  // Asks the session to end: `signal_number` (SIGTERM, or SIGKILL for a
  // stop with "kill") to a local runner's group; a cluster session's job is
  // cancelled. 0, or -1 with errno.
  virtual int stop(EventLoop* loop, const std::string& session_name, SessionRecord& record, int signal_number) const = 0;

  // How `program` (with `arguments`) runs against the session's screen, as
  // the session's user with its DISPLAY and XAUTHORITY.
  virtual ScreenCommand screen_command(const SessionRecord& record, const std::string& program,
                                       const std::vector<std::string>& arguments) const = 0;

  // What the bridge connects to for a viewer ticket: "unix_socket:PATH" on
  // this host, "slurm_job:JOB:PATH" through a step of the job.
  virtual std::string screen_target(const SessionRecord& record) const = 0;

  // The members that status, list and desktops add for such a session
  // (none for a local one, whose replies keep their shape).
  virtual void describe(JsonWriter& writer, const SessionRecord& record) const = 0;

  // When the session was started, in seconds since the epoch.
  virtual int64_t since(const SessionRecord& record) const = 0;

  // Whether the session is ending (its runner gone, or its job cancelled).
  virtual bool ending(const SessionRecord& record) const = 0;
};

// The engine of `record`.
const SessionEngine& engine_of(const SessionRecord& record);

}  // namespace dorlane
