// Desktops as Slurm jobs: a front (this test's namespaces, running
// slurmctld and the service) and two nodes of namespaces of their own. A
// person's cluster desktop runs on a node as the person, answers truthfully
// whether it is up or waiting for a place, is reached for setsize and the
// viewer through steps of its job, ends with its job, and outlives a crash
// of the service.
#include <signal.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/examples.h"
#include "support/cluster.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/service.h"

namespace dorlane::testing {
namespace {

constexpr int kAlice = 3301;
constexpr int kBob = 3302;

std::string call_body(const std::string& method, const std::string& params) {
  return R"({"method":")" + method + R"(","params":)" + params + "}";
}

std::string named(const std::string& name) { return R"({"name":")" + name + "\"}"; }

// The example Xvnc desktop, run on the cluster.
void write_cluster_definition(int wait_seconds) {
  std::string definition = read_file("/etc/dorlane/sessions/xvnc-desktop.conf");
  definition.insert(definition.find('{') + 1, R"( "slurm": {"partition": "desktops", "wait_seconds": )" +
                                                  std::to_string(wait_seconds) + "},");
  write_file("/etc/dorlane/sessions/cluster-desktop.conf", definition);
}

// A member's text in a reply ("" when absent).
std::string member(const std::string& json, const std::string& key) {
  const std::string quoted = "\"" + key + "\":";
  const size_t at = json.find(quoted);
  if (at == std::string::npos) return "";
  size_t begin = at + quoted.size();
  size_t end = begin;
  if (json[begin] == '"') {
    end = json.find('"', ++begin);
  } else {
    end = json.find_first_of(",}", begin);
  }
  return json.substr(begin, end - begin);
}

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    install_example_definitions();
    create_user_with_home("alice", kAlice);
    create_user_with_home("bob", kBob);
  }

  // The screen size of a cluster desktop as its user sees it on its node.
  std::string screen_of(const std::string& person, int uid, const std::string& job, const std::string& display) {
    const RunResult info =
        run({"/usr/bin/srun", "--jobid=" + job, "--overlap", "--quiet", "/usr/bin/env", "DISPLAY=:" + display,
             "XAUTHORITY=/home/" + person + "/.Xauthority", "/usr/bin/xdpyinfo"},
            SpawnOptions{.env = {"PATH=/usr/bin:/bin"}, .uid = uid, .gid = uid}, 30s);
    const size_t at = info.out.find("dimensions:");
    if (at == std::string::npos) return info.err;
    const size_t begin = info.out.find_first_not_of(' ', at + 11);
    return info.out.substr(begin, info.out.find(' ', begin) - begin);
  }
};

TEST_F(Cluster, ADesktopRunsAsAJobOfThePersonAndEndsWithIt) {
  SlurmCluster cluster(2);
  write_cluster_definition(20);
  Service service(R"({"identity": "remote_user"})", ServiceOptions{.socket_group = "www-data"});
  const std::string start = call_body("start", R"({"app":"cluster-desktop","name":"desk"})");
  const std::string started = service.call_as("alice", start).json;
  ASSERT_EQ(started.rfind(R"({"result":{"number":)", 0), 0u) << started << service.process().err();
  const std::string display = member(started, "number");
  EXPECT_NE(display, "0");

  const std::string status = service.call_as("alice", call_body("status", named("desk"))).json;
  EXPECT_EQ(member(status, "state"), "running") << status;
  const std::string host = member(status, "host");
  EXPECT_TRUE(host == "node1" || host == "node2") << status;
  const std::string job = member(status, "job");
  ASSERT_FALSE(job.empty()) << status;
  EXPECT_NE(service.call_as("alice", call_body("desktops", "{}")).json.find(R"("state":"running","host":")" + host),
            std::string::npos);
  EXPECT_NE(service.call_as("alice", call_body("list", "{}")).json.find(R"("job":)" + job), std::string::npos);

  // It runs on its node as alice, and nothing of it on the front. (The
  // nodes share the test's pid namespace: their processes are seen here.)
  const int node = host == "node1" ? 1 : 2;
  const RunResult there = cluster.on_node(node, {"/usr/bin/stat", "-c", "%U", "/tmp/.X11-unix/X" + display});
  EXPECT_EQ(there.out, "alice\n") << "the X server's socket on " << host;
  EXPECT_FALSE(exists("/tmp/.X11-unix/X" + display)) << "no X server of the desktop on the front";
  EXPECT_FALSE(processes_named("Xvnc").empty());

  // Nobody else sees, views, resizes or stops it.
  for (const char* method : {"status", "view", "setsize", "stop"}) {
    EXPECT_EQ(service.call_as("bob", call_body(method, R"({"name":"desk","width":800,"height":600})")).json,
              error_json(-5, "Session does not exists"))
        << method;
  }
  EXPECT_EQ(run({"/usr/bin/scancel", job}, SpawnOptions{.env = {"PATH=/usr/bin:/bin"}, .uid = kBob, .gid = kBob})
                .status == 0 &&
                run({"/usr/bin/squeue", "-h", "-j", job, "-o", "%T"}).out.find("RUNNING") == std::string::npos,
            false)
      << "bob cannot cancel alice's job";

  // setsize goes through a step of the job, as alice.
  EXPECT_EQ(service.call_as("alice", call_body("setsize", R"({"name":"desk","width":1024,"height":700})")).json,
            R"({"result":0})");
  EXPECT_EQ(screen_of("alice", kAlice, job, display), "1024x700");

  // Stop cancels the job: the session goes when Slurm says the job has
  // ended, and nothing of it is left on the node.
  EXPECT_EQ(service.call_as("alice", call_body("stop", named("desk"))).json, R"({"result":0})");
  EXPECT_TRUE(wait_until([&] {
    return service.call_as("alice", call_body("status", named("desk"))).json ==
           error_json(-5, "Session does not exists");
  }, 60s)) << service.process().err();
  EXPECT_TRUE(wait_until([] { return processes_of_user(kAlice).empty(); }, 30s))
      << run({"/usr/bin/ps", "-u", "alice", "-o", "pid,ppid,stat,cmd"}).out;
  EXPECT_NE(cluster.on_node(node, {"/usr/bin/test", "-e", "/tmp/.X11-unix/X" + display}).status, 0);
  EXPECT_FALSE(exists("/home/alice/.dorlane-job-" + job)) << "the readiness file went with the session";
}

}  // namespace
}  // namespace dorlane::testing
