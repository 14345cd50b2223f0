// The one way the service runs a program and waits for what it writes:
// Slurm's tools, the screenshot program, useradd, xrandr. A call is bounded
// as a whole: one deadline for the child's end and its pipe's end together,
// and a bound on the bytes read. A program that runs as a person may leave
// a process of its own holding the pipe, or write without end; neither can
// hold a call, the service's memory or its orderly stop.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "process/child.h"
#include "process/event_loop.h"

namespace dorlane {

struct ChildCall {
  std::vector<std::string> argv;  // argv[0] is the program (exec_child's PATH rules)
  std::vector<std::string> env;   // the whole environment
  ChildSetup setup;               // identity; `output` is the call's own pipe and ignored
  // "" or an existing, empty cgroup the child starts in. The call owns it
  // from then on: whatever is in it when the call ends is killed, and the
  // cgroup is removed once it is empty.
  std::string cgroup;
  EventLoop::Clock::duration limit{};  // for the whole call
  size_t most = 0;                     // bytes read at most
};

struct ChildOutcome {
  int status = 0;          // the raw wait status; 0 when the child was never reaped in time
  bool timed_out = false;  // the deadline (or end_child_calls) ended the call
  bool too_much = false;   // the child wrote more than `most`: killed, `output` holds the first `most`
  std::string output;      // standard output and error, in the order written
};

// Starts `call` in a session and process group of its own, with its
// standard output and error on a pipe whose end in the service alone is
// non-blocking. `done` is called once, from a later turn of `loop`, when
// the child has been reaped and the pipe has ended; or at the deadline, or
// when more than `most` bytes came: then the reader is closed and the
// child's process group (its cgroup, when it has one) is killed, and `done`
// waits for the killed child's reaping (a few seconds at most) but for
// nothing that still holds the pipe. The pid, or -1 when
// the pipe or the fork failed (then `done` is never called).
pid_t run_child_call(EventLoop& loop, ChildCall call, std::function<void(ChildOutcome outcome)> done);

// The service is stopping: from now on a call whose child has ended ends
// at once, whatever still holds its pipe (those that wait so now end
// before this returns). Children still running keep their deadline.
void stop_waiting_for_pipes();

// Ends every call still running as at its deadline: the service's last
// moment. Their `done` runs before this returns.
void end_child_calls();

// Calls `on_line` for every line of `output` (the last one even without its
// newline), with control characters escaped as log/log_line.h does: what a
// call's program said, for the service's log.
void for_each_output_line(const std::string& output, const std::function<void(std::string_view line)>& on_line);

}  // namespace dorlane
