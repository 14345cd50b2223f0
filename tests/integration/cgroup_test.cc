// A session is all of its processes: its cgroup ends what leaves the process
// groups, a runner killed outright takes its session with it, stale X locks
// hold nothing, and sessions outlive a crashed service to be adopted.
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/service.h"

namespace dorlane::testing {
namespace {

std::string status_of(Service& service, const std::string& name) {
  return service.call(R"({"method":"status","params":{"name":")" + name + "\"}}").json;
}

pid_t runner_of(Service& service, const std::string& name) {
  const std::string json = status_of(service, name);
  const size_t at = json.find("\"pid\":");
  return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + 6);
}

// A pid that names no process: one that has just ended.
pid_t dead_pid() {
  Child gone({"/bin/true"});
  gone.wait();
  return gone.pid();
}

class Cgroups : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_definitions();
    // An application that leaves its process group and session for good.
    write_file("/etc/dorlane/sessions/escaper.conf", R"({"app": "escaper"})");
    write_file("/etc/dorlane/apps/escaper.conf", R"({"title": "E", "binary": "/bin/sh",
        "params": ["-c", "/usr/bin/setsid /bin/sleep 1001 & exec /bin/sleep 1000"]})");
  }
};

TEST_F(Cgroups, WhatLeavesItsProcessGroupEndsWithTheSession) {
  create_test_user("runaway", 4000);
  Service service;
  ASSERT_EQ(service.call(start_body("escaper", "e", "runaway")).json, R"({"result":{"number":1}})");
  ASSERT_TRUE(wait_until([] { return processes_of_user(4000).size() == 3; })) << "runner, sleep and the escaped sleep";
  EXPECT_EQ(service.call(R"({"method":"stop","params":{"name":"e"}})").json, R"({"result":0})");
  EXPECT_TRUE(wait_until([] { return processes_of_user(4000).empty(); })) << "nothing of the session is left";
  EXPECT_TRUE(wait_until([&] { return status_of(service, "e") == error_json(-5, "Session does not exists"); }));
}

TEST_F(Cgroups, ARunnerKilledEndsItsWholeSession) {
  create_test_user("xkill", 4100);
  Service service;
  struct Case {
    const char* name;
    bool by_stop;  // "stop" with "kill": true, or SIGKILL from outside
  };
  for (const Case c : {Case{"stop with kill", true}, Case{"SIGKILL from outside", false}}) {
    ASSERT_EQ(service.call(start_body("xvfb", "x", "xkill", R"(,"number":7)")).json, R"({"result":{"number":7}})")
        << c.name;
    ASSERT_TRUE(exists("/tmp/.X7-lock")) << c.name;
    if (c.by_stop) {
      EXPECT_EQ(service.call(R"({"method":"stop","params":{"name":"x","kill":true}})").json, R"({"result":0})");
    } else {
      ASSERT_EQ(kill(runner_of(service, "x"), SIGKILL), 0);
    }
    EXPECT_TRUE(wait_until([] { return processes_of_user(4100).empty(); })) << c.name << ": X server and sleep end";
    EXPECT_TRUE(wait_until([] { return !exists("/tmp/.X7-lock") && !exists("/tmp/.X11-unix/X7"); }))
        << c.name << ": the display is released";
    EXPECT_TRUE(wait_until([&] { return status_of(service, "x") == error_json(-5, "Session does not exists"); }))
        << c.name;
  }
}

TEST_F(Cgroups, AStaleLockHoldsNothingALiveOneDoes) {
  create_test_user("stale", 4200);
  Service service;
  // What an X server killed outright leaves: its lock naming a dead pid and
  // a socket nobody accepts on.
  write_file("/tmp/.X5-lock", "      " + std::to_string(dead_pid()) + "\n", 0444);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/tmp/.X11-unix/X5");
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  ASSERT_EQ(chown("/tmp/.X5-lock", 4300, 4300), 0);
  ASSERT_EQ(chown("/tmp/.X11-unix/X5", 4300, 4300), 0);
  EXPECT_EQ(service.call(start_body("xvfb", "s", "stale", R"(,"number":5)")).json, R"({"result":{"number":5}})");
  pid_t server = -1;
  for (pid_t pid : processes_of_user(4200)) {
    if (proc_strings(pid, "cmdline").front() == "/usr/bin/Xvfb") server = pid;
  }
  EXPECT_EQ(std::atoi(read_file("/tmp/.X5-lock").c_str()), server) << "the new X server holds the display";

  // A live process's lock, and a symbolic link, hold their displays.
  write_file("/tmp/.X6-lock", "      " + std::to_string(getpid()) + "\n");
  ASSERT_EQ(symlink("/tmp/.X5-lock", "/tmp/.X8-lock"), 0);
  for (const char* number : {"6", "8"}) {
    EXPECT_EQ(service.call(start_body("sleepy", std::string("n") + number, "stale", std::string(",\"number\":") + number))
                  .json,
              error_json(-8, "Invalid session number"))
        << number;
  }
  EXPECT_TRUE(exists("/tmp/.X6-lock"));
}

TEST_F(Cgroups, SessionsOutliveACrashedServiceAndAreAdopted) {
  create_test_user("keeper", 4400);
  std::string statuses[3];
  {
    Service crashing;
    ASSERT_EQ(crashing.call(start_body("xvfb", "a", "keeper", R"(,"number":3)")).json, R"({"result":{"number":3}})");
    ASSERT_EQ(crashing.call(start_body("sleepy", "b", "keeper")).json, R"({"result":{"number":1}})");
    ASSERT_EQ(crashing.call(start_body("escaper", "c", "keeper")).json, R"({"result":{"number":2}})");
    for (int i = 0; i < 3; ++i) statuses[i] = status_of(crashing, std::string(1, static_cast<char>('a' + i)));
    crashing.crash();
  }
  // A state file whose pid now belongs to another process, and one that is
  // not even JSON.
  write_file("/run/dorlane/sessions/9.json",
             R"({"name":"impostor","user":"keeper","uid":4400,"gid":4400,"number":9,"port":5909,"pid":)" +
                 std::to_string(getpid()) + R"(,"start_time":1,"cgroup":""})",
             0600);
  write_file("/run/dorlane/sessions/10.json", "{oops", 0600);

  Service service;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status_of(service, std::string(1, static_cast<char>('a' + i))), statuses[i]) << "reported as before";
  }
  EXPECT_EQ(status_of(service, "impostor"), error_json(-5, "Session does not exists")) << "a reused pid is not adopted";
  EXPECT_FALSE(exists("/run/dorlane/sessions/9.json"));
  EXPECT_TRUE(exists("/run/dorlane/sessions/10.json.bad")) << "a malformed file is set aside";
  EXPECT_EQ(service.call(start_body("sleepy", "a", "keeper")).json, error_json(-4, "Session already exists"));
  EXPECT_EQ(service.call(start_body("sleepy", "z", "keeper", R"(,"number":3)")).json,
            error_json(-8, "Invalid session number"))
      << "the number stays taken";

  // stop ends an adopted session, X server included.
  EXPECT_EQ(service.call(R"({"method":"stop","params":{"name":"a"}})").json, R"({"result":0})");
  EXPECT_TRUE(wait_until([&] { return status_of(service, "a") == error_json(-5, "Session does not exists"); }));
  EXPECT_TRUE(wait_until([] { return !exists("/tmp/.X3-lock"); }));
  // A runner killed afterwards is noticed, and its session ended.
  ASSERT_EQ(kill(runner_of(service, "b"), SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return status_of(service, "b") == error_json(-5, "Session does not exists"); }));
  // An orderly stop ends what was adopted, the escaped process included.
  service.process().signal(SIGINT);
  EXPECT_EQ(service.process().wait(30s), 0);
  EXPECT_TRUE(wait_until([] { return processes_of_user(4400).empty(); }));
  EXPECT_NE(service.process().err().find("session c: adopted: user keeper uid 4400 gid 4400 display 2 runner "),
            std::string::npos)
      << service.process().err();
}

TEST_F(Cgroups, WithoutCgroup2SessionsWorkByProcessGroups) {
  // This test process has a mount namespace of its own: hide the hierarchy.
  ASSERT_EQ(umount2("/sys/fs/cgroup/unified", MNT_DETACH), 0);
  create_test_user("plain", 4500);
  Service service;
  ASSERT_EQ(service.call(start_body("sleepy", "p", "plain")).json, R"({"result":{"number":1}})");
  EXPECT_EQ(service.call(R"({"method":"stop","params":{"name":"p"}})").json, R"({"result":0})");
  EXPECT_TRUE(wait_until([] { return processes_of_user(4500).empty(); }));
  const std::string log = service.process().err();
  EXPECT_NE(log.find("no writable cgroup2 hierarchy"), std::string::npos) << log;
  EXPECT_EQ(log.find("no writable cgroup2 hierarchy"), log.rfind("no writable cgroup2 hierarchy")) << "said once";
}

}  // namespace
}  // namespace dorlane::testing
