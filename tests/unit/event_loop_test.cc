// The event loop on its own: deadlines in order, cancelled ones silent,
// and descriptors and signals handled when ready.
#include "process/event_loop.h"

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
