/*
 * Exercises the choice of display numbers and the cleanup of runner processes against real lock
 * files in /tmp and real children. A number is refused when it is outside the configured range,
 * held in session_registry, or has a lock file. The configuration and the registry are globals, so
 * the fixture resets them before each test and afterwards removes locks and children. A low
 * display number already in use on the machine would change the results.
 */
#include "sessions/registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <string>
#include <vector>

#include "config/service_config.h"
#include "support/process.h"

namespace dorlane {
namespace {

using testing::exists;

std::string lock_path(int32_t number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    service_config = ServiceConfig{};
    // The search begins at next_number, so it is set to the lower bound to give every test the
    // same start.
    service_config.next_number = service_config.session_min;
    session_registry.clear();
  }
  void TearDown() override {
    for (int32_t number : locks_) unlink(lock_path(number).c_str());
    for (const auto& entry : session_registry) {
      // Runners pause forever, so they must be killed before the wait loop below, which would
      // otherwise block. The check for a positive pid matters because kill with 0 would signal the
      // test's own process group.
      if (entry.second.pid > 0) kill(entry.second.pid, SIGKILL);
    }
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    session_registry.clear();
  }
  // Plays a foreign display server; the number is remembered so that TearDown can remove the file.
  void hold_lock(int32_t number) {
    testing::write_file(lock_path(number), "");
    locks_.push_back(number);
  }
  // The default pid 0 marks a record without a process, which TearDown leaves alone.
  void register_session(const std::string& name, int32_t number, int32_t pid = 0) {
    SessionRecord record;
    record.number = number;
    record.pid = pid;
    session_registry.emplace(name, record);
  }
  // A child that leads its own group; `ignore_term` makes it outlive SIGTERM.
  pid_t fake_runner(bool ignore_term) {
    // The child reports through this pipe once its group and signal handling are set. Without that
    // wait, a signal could arrive too early and kill a runner meant to ignore it.
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      if (ignore_term) signal(SIGTERM, SIG_IGN);
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
    }
    char byte;
    // Closing the parent's write end lets the read return 0 if the child dies early, instead of
    // hanging.
    close(ready[1]);
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    return pid;
  }
  std::vector<int32_t> locks_;
};

TEST_F(Registry, ExplicitRequests) {
  register_session("held", 7);
  hold_lock(9);
  struct Case {
    int32_t requested;
    int32_t expected;
  };
  // Each 0 has its own cause: 7 is registered, 9 has a lock file, 20001 is above the range and -3
  // below it.
  const std::vector<Case> cases = {{0 + 5, 5}, {7, 0}, {9, 0}, {20000, 20000}, {20001, 0}, {-3, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(allocate_display(c.requested), c.expected) << c.requested;
    // The probe creates the lock file to test the number, so it must also remove it again.
    EXPECT_FALSE(c.expected != 0 && exists(lock_path(c.expected))) << "probe left " << c.requested;
  }
  EXPECT_EQ(service_config.next_number, 1) << "explicit requests do not move the search";
  EXPECT_TRUE(exists(lock_path(9)));
}

TEST_F(Registry, RoundRobin) {
  EXPECT_EQ(allocate_display(0), 1);
  EXPECT_EQ(service_config.next_number, 2);
  EXPECT_FALSE(exists(lock_path(1)));
  // Allocation only picks a number; registering it is left to the caller. After 1, 2 and 3 are
  // taken, next_number is 4, so the freed 1 is passed over.
  register_session("a", 1);
  register_session("b", allocate_display(0));
  register_session("c", allocate_display(0));
  session_registry.erase("a");
  EXPECT_EQ(allocate_display(0), 4) << "a freed number is not preferred";

  hold_lock(5);
  EXPECT_EQ(allocate_display(0), 6) << "a foreign lock file is skipped";
}

TEST_F(Registry, WrapAroundAndExhaustion) {
  service_config.session_min = 3;
  service_config.session_max = 5;
  service_config.next_number = 5;
  hold_lock(5);
  // 5 is locked, so the search wraps to 3 and moves next_number to 4.
  EXPECT_EQ(allocate_display(0), 3);
  EXPECT_EQ(service_config.next_number, 4);

  register_session("four", 4);
  register_session("three", 3);
  service_config.next_number = 4;
  EXPECT_EQ(allocate_display(0), 0);
  EXPECT_EQ(service_config.next_number, 4) << "a failed search leaves next_number";

  // A lower bound above the upper one is an empty range, so even the explicit request for 9 fails.
  service_config.session_min = 9;
  service_config.session_max = 8;
  service_config.next_number = 9;
  EXPECT_EQ(allocate_display(0), 0);
  EXPECT_EQ(allocate_display(9), 0);
}

TEST_F(Registry, NumbersBelowOneAreNeverHandedOut) {
  service_config.session_min = -2;
  service_config.session_max = 2;
  service_config.next_number = -2;
  EXPECT_EQ(allocate_display(0), 1);
  EXPECT_EQ(allocate_display(0), 2);
  // After 2, the wrap returns to session_min itself; the numbers below 1 are skipped during the
  // next search.
  EXPECT_EQ(service_config.next_number, -2);
  EXPECT_EQ(allocate_display(-1), 0);
  register_session("one", 1);
  register_session("two", 2);
  EXPECT_EQ(allocate_display(0), 0);
}

TEST_F(Registry, AProbeThatCannotCreateTheLockFileIsAFailureNotATakenNumber) {
  // No descriptor left for the probe: it says nothing about the display.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  // Only the soft limit drops. The hard limit stays, so the old value can be restored without
  // privileges.
  const rlimit tight{static_cast<rlim_t>(highest + 8), saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  const int32_t automatic = allocate_display(0);
  const int32_t explicit_number = allocate_display(3);
  // Descriptors are released and the limit restored before the checks, which also lets the last
  // allocation succeed. The -3 must stay distinct from 0, which means that no number is free.
  for (int fd : filler) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(automatic, -3);
  EXPECT_EQ(explicit_number, -3);
  EXPECT_EQ(service_config.next_number, service_config.session_min) << "a failed search leaves next_number";
  EXPECT_EQ(allocate_display(0), 1);
}

TEST_F(Registry, ReapRemovesEndedRunnersOnly) {
  reap_sessions();  // no children: returns at once
  const pid_t ended = fake_runner(false);
  const pid_t alive = fake_runner(false);
  register_session("ended", 1, ended);
  register_session("alive", 2, alive);
  kill(ended, SIGKILL);
  // Watching for the zombie state avoids a race without calling waitpid, which would take the exit
  // status that reap_sessions needs to find.
  ASSERT_TRUE(testing::wait_until([&] { return testing::proc_status_field(ended, "State")[0] == 'Z'; }));
  reap_sessions();
  EXPECT_EQ(session_registry.count("ended"), 0u);
  EXPECT_EQ(session_registry.count("alive"), 1u);
}

TEST_F(Registry, KillAllSessions) {
  kill_all_sessions();
  EXPECT_TRUE(session_registry.empty());

  register_session("polite", 1, fake_runner(false));
  // Ignoring SIGTERM forces the path where a polite request is not enough, and two such runners
  // cover more than one holdout.
  register_session("stubborn-a", 2, fake_runner(true));
  register_session("stubborn-b", 3, fake_runner(true));
  kill_all_sessions();
  EXPECT_TRUE(session_registry.empty());
}

}  // namespace
}  // namespace dorlane
