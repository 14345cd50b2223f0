// What a pool of hosts needs of each host: services that share a machine's
// cgroup hierarchy never touch each other's sessions, a host says how full
// it is and can be drained, and the agent tells a load balancer so.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "process/cgroup.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/service.h"

namespace dorlane::testing {
namespace {

constexpr int kUser = 3401;

const std::string kCtl = "/tmp/.sandbox/bin/dorlanectl";

RunResult dorlanectl(const std::vector<std::string>& args, const std::string& socket = kSocketPath) {
  if (!exists(kCtl)) {
    std::filesystem::copy_file(host_path(DORLANECTL_BINARY), kCtl);
    chmod(kCtl.c_str(), 0755);
  }
  std::vector<std::string> argv = {kCtl, "--socket", socket};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_definitions();
    create_test_user("pat", kUser);
  }
};

// A second service as a second host would run it: its own /tmp and /run
// (so it picks the same display numbers), the same cgroup as the first.
Child second_service(const std::string& socket) {
  write_file("/tmp/.sandbox/second.sh",
             "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/.keep && mount --rbind /tmp/.sandbox /run/.keep && "
             "mount -t tmpfs -o mode=1777 tmpfs /tmp && mkdir -m 1777 /tmp/.X11-unix && mkdir /tmp/.sandbox && "
             "mount --rbind /run/.keep /tmp/.sandbox && exec spawn-fcgi -n -s " + socket + " -M 0660 -- " +
             dorlane_binary() + "\n");
  return Child({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "/tmp/.sandbox/second.sh"},
               SpawnOptions{.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
}

TEST_F(Pool, TwoServicesOnOneMachineKeepToTheirOwnSessions) {
  Service first;
  const std::string other = "/tmp/.sandbox/other.sock";
  Child second = second_service(other);
  ASSERT_TRUE(wait_until([&] { return exists(other); }, 20s)) << second.err();
  // Both take display 1, each on its own host: their cgroups must differ.
  const std::string start = start_body("sleepy", "s", "pat");
  ASSERT_EQ(first.call(start).json, R"({"result":{"number":1}})");
  const RunResult on_second = dorlanectl({"--json", "start", "s", "--app", "sleepy", "--user", "pat"}, other);
  ASSERT_EQ(on_second.out, "{\"result\":{\"number\":1}}\n") << on_second.err << second.err();
  std::vector<std::string> cgroups;
  for (const auto& entry : std::filesystem::directory_iterator(own_cgroup_directory())) {
    const std::string name = entry.path().filename();
    if (name.rfind("session-", 0) == 0) cgroups.push_back(name);
  }
  EXPECT_EQ(cgroups.size(), 2u) << "one cgroup each";
  EXPECT_EQ(processes_of_user(kUser).size(), 4u) << "two sessions, runner and program each";

  // The first one ends in order: the second's session is untouched.
  first.process().signal(SIGINT);
  ASSERT_TRUE(first.process().wait(30s).has_value());
  EXPECT_TRUE(wait_until([] { return processes_of_user(kUser).size() == 2; }, 20s));
  std::this_thread::sleep_for(3s);  // past the kill-all's cgroup grace
  EXPECT_EQ(processes_of_user(kUser).size(), 2u) << "the second service's session still runs";
  EXPECT_EQ(dorlanectl({"status", "s"}, other).status, 0);
  second.signal(SIGINT);
  EXPECT_TRUE(second.wait(30s).has_value());
  EXPECT_TRUE(wait_until([] { return processes_of_user(kUser).empty(); }, 20s));
}

// A host takes at most its capacity and none while draining; the agent's
// line says how full it is.
TEST_F(Pool, CapacityDrainAndTheAgentsLine) {
  Service service(R"({"capacity": 4})");
  const auto agent = [] { return dorlanectl({"agent"}).out; };
  EXPECT_EQ(agent(), "ready up 100%\n");
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(service.call(start_body("sleepy", "s" + std::to_string(i), "pat")).json,
              R"({"result":{"number":)" + std::to_string(i) + "}}");
  }
  EXPECT_EQ(agent(), "ready up 25%\n");
  ASSERT_EQ(service.call(start_body("sleepy", "s4", "pat")).json, R"({"result":{"number":4}})");
  EXPECT_EQ(agent(), "ready up 0%\n") << "a full host gets no new persons";
  EXPECT_EQ(service.call(start_body("sleepy", "s5", "pat")).json, error_json(-10, "Busy")) << "full";
  EXPECT_EQ(processes_of_user(kUser).size(), 8u) << "nothing of the refused start";
  const std::string stats = service.call(call_body("stats", "{}")).json;
  EXPECT_NE(stats.find(R"("capacity":4,"used":4,"draining":false)"), std::string::npos) << stats;

  // Draining: no new session, whoever asks; the running ones untouched.
  EXPECT_EQ(service.call(call_body("stop", R"({"name":"s4"})")).json, R"({"result":0})");
  EXPECT_TRUE(wait_until([&] { return service.call(call_body("list", "{}")).json.find("\"s4\"") == std::string::npos; }));
  const RunResult on = dorlanectl({"drain", "on"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(agent(), "drain\n");
  EXPECT_EQ(service.call(start_body("sleepy", "s6", "pat")).json, error_json(-10, "Busy")) << "draining";
  EXPECT_EQ(processes_of_user(kUser).size(), 6u) << "the three running sessions are untouched";
  EXPECT_NE(service.call(call_body("stats", "{}")).json.find(R"("draining":true)"), std::string::npos);
  EXPECT_EQ(dorlanectl({"drain", "off"}).status, 0);
  EXPECT_EQ(agent(), "ready up 25%\n");
  EXPECT_EQ(service.call(start_body("sleepy", "s6", "pat")).json.rfind(R"({"result":{"number":)", 0), 0u);
  EXPECT_NE(service.process().err().find("dorlane: draining on"), std::string::npos);

  // A service that does not answer is down.
  service.crash();
  EXPECT_EQ(agent(), "down\n");
}

}  // namespace
}  // namespace dorlane::testing
