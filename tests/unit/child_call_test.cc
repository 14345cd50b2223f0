// The one way the service runs a program and collects what it writes: the
// status, the output whole however large, one deadline for the child and
// its pipe together, the bound on bytes, and a stop that waits for no pipe.
#include "process/child_call.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_loop.h"

namespace dorlane {
namespace {

using namespace std::chrono_literals;

using testing::run_until;

// The pid the shell of a case printed on its first line (its background
// child's), or 0.
pid_t first_pid(const std::string& output) { return static_cast<pid_t>(std::atoi(output.c_str())); }

bool gone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChildCall, EndsWithItsStatusAndOutputWithinItsBounds) {
  EventLoop loop;
  ASSERT_EQ(loop.open({}, nullptr), 0);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    EventLoop::Clock::duration limit;
    size_t most;
    bool timed_out;
    bool too_much;
    bool signalled;
    int value;              // exit status or signal, when reaped
    size_t output_size;     // 0: not checked
    bool holder_killed;     // the case's shell printed the pid of a child holding the pipe
  };
  // One write of 200 KB: a child whose standard output were non-blocking
  // would see EAGAIN after the pipe's 64 KB.
  const std::string big = "dd if=/dev/zero bs=204800 count=1 status=none";
  const std::vector<Case> cases = {
      {"ends by itself", {"/bin/sh", "-c", "echo hi; exit 3"}, 20s, 1024, false, false, false, 3, 3, false},
      {"killed at its deadline", {"/bin/sleep", "1000"}, 200ms, 1024, true, false, true, SIGKILL, 0, false},
      {"a missing program (exec_child's -3)", {"/nonexistent"}, 20s, 1024, false, false, false, 253, 0, false},
      {"200 KB in one write, read whole", {"/bin/sh", "-c", big}, 20s, 1U << 20, false, false, false, 0, 204800,
       false},
      {"more than its bound: cut and killed", {"/bin/sh", "-c", big + "; sleep 1000"}, 20s, 1000, false, true, true,
       SIGKILL, 1000, false},
      {"ended, while a child of its own holds the pipe",
       {"/bin/sh", "-c", "sleep 1000 & echo $!; exit 0"}, 1s, 1024, true, false, false, 0, 0, true},
  };
  for (const Case& c : cases) {
    ChildCall call;
    call.argv = c.argv;
    call.env = {"PATH=/usr/bin:/bin"};
    call.limit = c.limit;
    call.most = c.most;
    bool done = false;
    ChildOutcome outcome;
    const pid_t pid = run_child_call(loop, call, [&](ChildOutcome o) {
      done = true;
      outcome = std::move(o);
    });
    ASSERT_GT(pid, 0) << c.name;
    ASSERT_TRUE(run_until(loop, [&] { return done; })) << c.name;
    EXPECT_EQ(outcome.timed_out, c.timed_out) << c.name;
    EXPECT_EQ(outcome.too_much, c.too_much) << c.name;
    // Reaped by now, or soon after a cut: the kill reached it.
    ASSERT_TRUE(run_until(loop, [&] { return gone(pid); }, 10s)) << c.name;
    if (outcome.status != 0 || !c.signalled) {
      EXPECT_EQ(WIFSIGNALED(outcome.status), c.signalled) << c.name;
      EXPECT_EQ(c.signalled ? WTERMSIG(outcome.status) : WEXITSTATUS(outcome.status), c.value) << c.name;
    }
    if (c.output_size != 0) {
      EXPECT_EQ(outcome.output.size(), c.output_size) << c.name;
    }
    if (c.holder_killed) {
      const pid_t holder = first_pid(outcome.output);
      ASSERT_GT(holder, 0) << c.name << ": " << outcome.output;
      EXPECT_TRUE(run_until(loop, [&] { return gone(holder); }, 10s)) << c.name << ": the pipe's holder lives on";
    }
  }
}

// The service's stop answers a call whose program has ended at once, and
// ends one whose program runs on at its deadline as before. Checked in a
// child process: the stop is for good in the process that says it.
TEST(ChildCall, TheStopWaitsForNoPipe) {
  const pid_t tester = fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    EventLoop loop;
    if (loop.open({}, nullptr) != 0) _exit(10);
    const auto start = [&loop](const char* script, bool& done, ChildOutcome& outcome) {
      ChildCall call;
      call.argv = {"/bin/sh", "-c", script};
      call.limit = 600s;
      call.most = 1024;
      return run_child_call(loop, call, [&](ChildOutcome o) {
        done = true;
        outcome = std::move(o);
      });
    };
    bool held_done = false, running_done = false;
    ChildOutcome held, running;
    if (start("/bin/sleep 1000 & exit 0", held_done, held) < 0) _exit(11);
    if (start("exec /bin/sleep 2", running_done, running) < 0) _exit(12);
    // The first one's shell has ended: only its child holds the pipe.
    (void)run_until(loop, [] { return false; }, 1s);
    if (held_done) _exit(13);
    stop_waiting_for_pipes();
    if (!held_done || held.timed_out || held.status != 0) _exit(14);
    if (running_done) _exit(15);
    if (!run_until(loop, [&] { return running_done; }, 30s) || running.timed_out || running.status != 0) _exit(16);
    end_child_calls();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10+: which step failed";
}

}  // namespace
}  // namespace dorlane
