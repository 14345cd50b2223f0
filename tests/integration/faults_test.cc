// Faults that once lost something: a start whose record could not be kept
// (a full state file system) answered as a success and was lost to a
// restarted service with its processes; a killed X server's lock and
// socket outlived its session.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/sandbox.h"
#include "support/service.h"

namespace dorlane::testing {
namespace {

constexpr int kUser = 3501;

pid_t runner_of(Service& service, const std::string& name) {
  const std::string json = service.call(call_body("status", R"({"name":")" + name + "\"}")).json;
  const size_t at = json.find("\"pid\":");
  return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + 6);
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_definitions();
    create_test_user("fay", kUser);
  }
};

TEST_F(Faults, AStartWhoseRecordCannotBeKeptFailsAndLeavesNothing) {
  // The state directory on a small file system of its own, filled up.
  std::filesystem::create_directories("/run/dorlane/sessions");
  chmod("/run/dorlane/sessions", 0700);
  ASSERT_EQ(mount("tmpfs", "/run/dorlane/sessions", "tmpfs", 0, "size=16k,mode=0700"), 0);
  (void)run({"/bin/dd", "if=/dev/zero", "of=/run/dorlane/sessions/filler", "bs=4096", "count=64"});
  Service service;
  EXPECT_EQ(service.call(start_body("sleepy", "lost", "fay")).json, error_json(-3, "Unable to spawn session"));
  EXPECT_EQ(service.call(call_body("list", "{}")).json, R"({"result":[]})");
  EXPECT_TRUE(wait_until([] { return processes_of_user(kUser).empty(); }, 20s))
      << "nothing of it runs: " << run({"/usr/bin/ps", "-o", "pid,ppid,stat,cmd", "-u", "fay"}).out
      << service.process().err();
  EXPECT_NE(service.process().err().find("start failed: its state file could not be written"), std::string::npos)
      << service.process().err();
  // Room again: starts work again.
  unlink("/run/dorlane/sessions/filler");
  EXPECT_TRUE(wait_until([&] {
    return service.call(start_body("sleepy", "kept", "fay")).json.rfind(R"({"result":{"number":)", 0) == 0;
  }, 20s));
}

// A session cgroup that no state file names cannot be adopted: a service
// that starts again ends what runs in it instead of leaving it there.
TEST_F(Faults, ARestartedServiceEndsWhatItCannotAdopt) {
  std::optional<Service> service;
  service.emplace();
  ASSERT_EQ(service->call(start_body("sleepy", "orphan", "fay")).json, R"({"result":{"number":1}})");
  ASSERT_EQ(processes_of_user(kUser).size(), 2u);
  service->crash();
  service.reset();
  ASSERT_EQ(unlink("/run/dorlane/sessions/1.json"), 0);
  service.emplace();
  EXPECT_TRUE(wait_until([] { return processes_of_user(kUser).empty(); }, 30s)) << service->process().err();
  EXPECT_NE(service->process().err().find("belongs to no session this service knows: ending what runs in it"),
            std::string::npos)
      << service->process().err();
  EXPECT_EQ(service->call(start_body("sleepy", "again", "fay")).json, R"({"result":{"number":1}})")
      << "display 1 is free again";
}

TEST_F(Faults, AnXServersLockAndSocketGoWithItsSession) {
  Service service;
  struct Case {
    const char* name;
    bool kill_server;  // SIGKILL the X server; else an orderly stop
  };
  for (const Case& c : {Case{"killed", true}, Case{"stopped", false}}) {
    const std::string start = service.call(start_body("xvfb", c.name, "fay")).json;
    ASSERT_EQ(start.rfind(R"({"result":{"number":)", 0), 0u) << start;
    const std::string number = start.substr(20, start.find('}') - 20);
    const std::string lock = "/tmp/.X" + number + "-lock";
    const std::string socket = "/tmp/.X11-unix/X" + number;
    ASSERT_TRUE(exists(lock) && exists(socket)) << c.name;
    if (c.kill_server) {
      for (const pid_t pid : processes_named("Xvfb")) kill(pid, SIGKILL);
    } else {
      EXPECT_EQ(service.call(call_body("stop", R"({"name":")" + std::string(c.name) + "\"}")).json, R"({"result":0})");
    }
    EXPECT_TRUE(wait_until([&] { return runner_of(service, c.name) < 0; }, 30s)) << c.name;
    EXPECT_FALSE(exists(lock)) << c.name << ": the lock went with the session";
    EXPECT_FALSE(exists(socket)) << c.name << ": the socket went with the session";
  }
}

}  // namespace
}  // namespace dorlane::testing
