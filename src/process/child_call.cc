#include "process/child_call.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>

#include "log/log_line.h"
#include "process/cgroup.h"

namespace dorlane {
namespace {

struct Running {
  EventLoop* loop = nullptr;
  pid_t pid = -1;
  std::string cgroup;
  size_t most = 0;
  int reader = -1;
  bool reaped = false;
  EventLoop::TimerId deadline = 0;
  EventLoop::TimerId give_up = 0;  // after a kill: how long its reaping is waited for
  ChildOutcome outcome;
  std::function<void(ChildOutcome)> done;
};

bool service_stopping = false;

// The calls not yet ended, for end_child_calls.
std::set<std::shared_ptr<Running>>& running_calls() {
  static std::set<std::shared_ptr<Running>> calls;
  return calls;
}

void close_reader(Running& call) {
  if (call.reader < 0) return;
  call.loop->unwatch(call.reader);
  (void)close(call.reader);
  call.reader = -1;
}

// Kills what the call started: its cgroup where it has one (grandchildren
// that left the process group too), else its process group.
void kill_call(Running& call) {
  if (!call.cgroup.empty()) {
    kill_cgroup(call.cgroup);
    return;
  }
  // Once reaped, the group lives on only in processes that still hold it;
  // its number is not handed out again while one of them does.
  if (call.reaped) {
    (void)signal_group(call.pid, SIGKILL);
  } else {
    (void)signal_child_group(call.pid, SIGKILL);
  }
}

// A killed child is reaped within moments; one stuck in the kernel is not
// waited for longer than this.
constexpr auto kReapWait = std::chrono::seconds(5);

void finish(const std::shared_ptr<Running>& call, bool stopping) {
  if (!call->done) return;
  call->loop->cancel_timer(call->deadline);
  call->loop->cancel_timer(call->give_up);
  running_calls().erase(call);
  if (!call->cgroup.empty()) {
    if (stopping) {
      // No loop turns after the stop: wait here, briefly, as the kill-all does.
      sweep_cgroups_now({call->cgroup}, std::chrono::milliseconds(0));
    } else {
      sweep_cgroup(*call->loop, call->cgroup, std::chrono::milliseconds(0), [] {});
    }
  }
  auto done = std::move(call->done);
  call->done = nullptr;
  done(std::move(call->outcome));
}

// The end the call may come to early: past its deadline, or past its bytes.
// Nothing that holds the pipe is waited for; the child itself, killed, is
// (briefly), so that when the call answers its program is gone.
void cut_short(const std::shared_ptr<Running>& call, bool stopping) {
  close_reader(*call);
  kill_call(*call);
  if (stopping || call->reaped) {
    finish(call, stopping);
    return;
  }
  call->give_up = call->loop->add_timer(kReapWait, [call] { finish(call, false); });
}

void on_readable(const std::shared_ptr<Running>& call) {
  char buffer[16384];
  const ssize_t got = read(call->reader, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got > 0) {
    std::string& output = call->outcome.output;
    const size_t room = call->most - std::min(call->most, output.size());
    output.append(buffer, std::min(room, static_cast<size_t>(got)));
    if (static_cast<size_t>(got) > room) {
      call->outcome.too_much = true;
      cut_short(call, false);
    }
    return;
  }
  close_reader(*call);
  if (call->reaped) finish(call, false);
}

}  // namespace

pid_t run_child_call(EventLoop& loop, ChildCall call, std::function<void(ChildOutcome)> done) {
  int ends[2];
  // Only the service's end is non-blocking: the child's end is its standard
  // output, and a program that meets EAGAIN there loses what it wrote.
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  if (fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK) != 0) {
    (void)close(ends[0]);
    (void)close(ends[1]);
    return -1;
  }
  std::vector<char*> argv = exec_vector(call.argv);
  std::vector<char*> envp = exec_vector(call.env);
  ChildSetup setup = call.setup;
  setup.output = ends[1];
  const pid_t pid = fork_in_cgroup(call.cgroup);
  if (pid == 0) exec_child(argv.data(), envp.data(), setup);
  (void)close(ends[1]);
  if (pid < 0) {
    (void)close(ends[0]);
    return -1;
  }
  auto running = std::make_shared<Running>();
  running->loop = &loop;
  running->pid = pid;
  running->cgroup = call.cgroup;
  running->most = call.most;
  running->reader = ends[0];
  running->done = std::move(done);
  running_calls().insert(running);
  running->deadline = loop.add_timer(call.limit, [running] {
    running->deadline = 0;
    running->outcome.timed_out = true;
    cut_short(running, false);
  });
  loop.watch_child(pid, [running](int status) {
    running->reaped = true;
    running->outcome.status = status;
    if (running->reader < 0) {
      finish(running, false);
    } else if (service_stopping) {
      cut_short(running, true);
    }
  });
  loop.watch(running->reader, POLLIN, [running](short) { on_readable(running); });
  return pid;
}

void stop_waiting_for_pipes() {
  service_stopping = true;
  const std::set<std::shared_ptr<Running>> calls = running_calls();
  for (const std::shared_ptr<Running>& call : calls) {
    if (call->reaped) cut_short(call, true);
  }
}

void end_child_calls() {
  const std::set<std::shared_ptr<Running>> calls = running_calls();
  for (const std::shared_ptr<Running>& call : calls) {
    call->outcome.timed_out = true;
    cut_short(call, true);
  }
}

void for_each_output_line(const std::string& output, const std::function<void(std::string_view)>& on_line) {
  std::string_view rest(output);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    on_line(log_safe(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace dorlane
