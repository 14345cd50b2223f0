// The event loop on its own: deadlines in order, cancelled ones silent,
// children reaped with their status, a child killed at its deadline, and
// descriptors handled when ready.
#include "process/event_loop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorlane {
namespace {

using namespace std::chrono_literals;

// Runs the loop until `done` holds, at most for `limit`.
template <typename Done>
bool run_until(EventLoop& loop, Done done, EventLoop::Clock::duration limit = 20s) {
  const auto deadline = EventLoop::Clock::now() + limit;
  while (!done()) {
    if (EventLoop::Clock::now() > deadline) return false;
    loop.run_once(100ms);
  }
  return true;
}

TEST(EventLoop, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  EventLoop loop;
  ASSERT_EQ(loop.open({}, nullptr), 0);
  std::string fired;
  // Deadlines far apart: on a loaded machine (or under a sanitizer) adding
  // the timers may itself take milliseconds, and each delay counts from its
  // own call.
  (void)loop.add_timer(600ms, [&] { fired += "c"; });
  (void)loop.add_timer(200ms, [&] { fired += "a"; });
  const auto cancelled = loop.add_timer(400ms, [&] { fired += "x"; });
  (void)loop.add_timer(400ms, [&] { fired += "b"; });
  loop.cancel_timer(cancelled);
  ASSERT_TRUE(run_until(loop, [&] { return fired.size() == 3; }));
  EXPECT_EQ(fired, "abc");
}

TEST(EventLoop, ChildrenAreReapedWithTheirStatus) {
  EventLoop loop;
  ASSERT_EQ(loop.open({}, nullptr), 0);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    EventLoop::Clock::duration limit;
    bool timed_out;
    bool signalled;
    int value;  // exit status or signal
  };
  const std::vector<Case> cases = {
      {"ends by itself", {"/bin/sh", "-c", "exit 3"}, 20s, false, false, 3},
      {"killed at its deadline", {"/bin/sleep", "1000"}, 200ms, true, true, SIGKILL},
      {"a missing program (exec_child's -3)", {"/nonexistent"}, 20s, false, false, 253},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.argv;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    bool done = false;
    int status = 0;
    bool timed_out = false;
    const pid_t pid = start_child_with_deadline(loop, argv.data(), nullptr, {}, c.limit, [&](int s, bool t) {
      done = true;
      status = s;
      timed_out = t;
    });
    ASSERT_GT(pid, 0) << c.name;
    ASSERT_TRUE(run_until(loop, [&] { return done; })) << c.name;
    EXPECT_EQ(timed_out, c.timed_out) << c.name;
    EXPECT_EQ(WIFSIGNALED(status), c.signalled) << c.name;
    EXPECT_EQ(c.signalled ? WTERMSIG(status) : WEXITSTATUS(status), c.value) << c.name;
    EXPECT_NE(kill(pid, 0), 0) << c.name << ": reaped";
  }
}

TEST(EventLoop, DescriptorsAndSignalsAreHandledWhenReady) {
  EventLoop loop;
  int received = 0;
  ASSERT_EQ(loop.open({SIGUSR1}, [&](int signal_number) { received = signal_number; }), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string read_text;
  loop.watch(fds[0], POLLIN, [&](short) {
    char buffer[16];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got > 0) read_text.append(buffer, static_cast<size_t>(got));
  });
  loop.run_once(50ms);
  EXPECT_EQ(read_text, "") << "nothing to read yet";
  ASSERT_EQ(write(fds[1], "hi", 2), 2);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(run_until(loop, [&] { return read_text == "hi" && received == SIGUSR1; }));
  loop.unwatch(fds[0]);
  ASSERT_EQ(write(fds[1], "!", 1), 1);
  loop.run_once(50ms);
  EXPECT_EQ(read_text, "hi") << "an unwatched descriptor is left alone";
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace dorlane
