// Desktops as Slurm jobs: a front (this test's namespaces, running
// slurmctld and the service) and two nodes of namespaces of their own. A
// person's cluster desktop runs on a node as the person, answers truthfully
// whether it is up or waiting for a place, is reached for setsize and the
// viewer through steps of its job, ends with its job, and outlives a crash
// of the service.
#include <signal.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/examples.h"
#include "support/browser.h"
#include "support/cluster.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/service.h"
#include "support/web.h"

namespace dorlane::testing {
namespace {

constexpr int kAlice = 3301;
// A cluster start answers within its wait_seconds once sbatch has answered,
// which on a loaded machine takes its own while: the bound of the call.
constexpr std::chrono::seconds kClusterStart{90};
constexpr int kBob = 3302;

std::string named(const std::string& name) { return R"({"name":")" + name + "\"}"; }

// The example Xvnc desktop, run on the cluster.
// `lean`: the X server alone, without the window manager and terminal,
// which starts faster on a loaded machine (the tests that do not look at
// the desktop).
void write_cluster_definition(int wait_seconds, bool lean = false) {
  std::string definition = read_file("/etc/dorlane/sessions/xvnc-desktop.conf");
  if (lean) {
    const std::string apps = R"("apps": ["twm", "xterm"],)";
    definition.replace(definition.find(apps), apps.size(), R"("apps": [],)");
  }
  const std::string title = "Desktop in the browser";
  definition.replace(definition.find(title), title.size(), "Desktop on the cluster");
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
        run({"/usr/bin/srun", "--jobid=" + job, "--overlap", "--quiet", "--chdir=/", "/usr/bin/env", "DISPLAY=:" + display,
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
  const std::string started = service.call_as("alice", start, kClusterStart).json;
  ASSERT_EQ(started.rfind(R"({"result":{"number":)", 0), 0u) << started << service.process().err();
  const std::string display = member(started, "number");
  EXPECT_NE(display, "0");

  const std::string status = service.call_as("alice", call_body("status", named("desk"))).json;
  EXPECT_EQ(member(status, "state"), "running") << status;
  const std::string host = member(status, "host");
  EXPECT_TRUE(host == "node1" || host == "node2") << status;
  const std::string job = member(status, "job");
  ASSERT_FALSE(job.empty()) << status;
  // Its time on the cluster ends when the partition's limit says.
  const long ends = std::atol(member(status, "ends").c_str());
  const long now = static_cast<long>(std::time(nullptr));
  EXPECT_GT(ends, now + 3600) << status;
  EXPECT_LE(ends, now + 2 * 3600 + 60) << status;
  EXPECT_NE(service.call_as("alice", call_body("desktops", "{}")).json.find(R"("state":"running","host":")" + host),
            std::string::npos);
  EXPECT_NE(service.call_as("alice", call_body("list", "{}")).json.find(R"("job":)" + job), std::string::npos);
  const std::string stats = service.call(call_body("stats", "{}")).json;
  EXPECT_NE(stats.find(R"("engines":{"slurm":{"running":1}})"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"("cluster_ready_seconds":{"sum":)"), std::string::npos) << stats;
  EXPECT_EQ(member(stats.substr(stats.find("cluster_ready_seconds")), "count"), "1") << stats;
  // dorlanectl shows where it runs.
  const std::string ctl = "/tmp/.sandbox/bin/dorlanectl";
  std::filesystem::copy_file(host_path(DORLANECTL_BINARY), ctl, std::filesystem::copy_options::overwrite_existing);
  const RunResult table = run({ctl, "--socket", kSocketPath, "list"});
  EXPECT_NE(table.out.find(host + " job " + job + " running"), std::string::npos) << table.out << table.err;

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

// A ticket opens the node's screen once, through a step of the job.
std::string ticket_of(Service& service, const std::string& person, const std::string& name) {
  const std::string reply = service.call_as(person, call_body("view", named(name))).json;
  return member(reply, "ticket");
}

// As the web server hands it over: with the login it checked.
std::string through_bridge(const std::string& ticket, const std::string& person) {
  return run({"/usr/bin/curl", "-s", "-N", "--max-time", "8", "-H", "X-Dorlane-Person: " + person, "-H",
              "Connection: Upgrade", "-H", "Upgrade: websocket",
              "-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H",
              "Sec-WebSocket-Protocol: binary", "-w", "\n%{http_code}", "--unix-socket", kBridgeSocket,
              "http://localhost/?token=" + ticket},
             SpawnOptions{.env = {"PATH=/usr/bin:/bin"}}, 30s)
      .out;
}

// Both nodes full: the next start says it waits for a place, and the
// desktop opens once one frees. Tickets open one connection each, through
// the job. A crashed service learns its cluster sessions again; a node that
// dies ends its desktop; the orderly stop cancels what is left.
TEST_F(Cluster, QueuedViewedAdoptedAndEnded) {
  SlurmCluster cluster(2);
  write_cluster_definition(3, true);
  std::optional<Service> service;
  service.emplace(R"({"identity": "remote_user", "viewer_ticket_seconds": 600})",
                  ServiceOptions{.socket_group = "www-data"});
  Child bridge = start_bridge();
  ASSERT_TRUE(bridge_up()) << read_file(kBridgeLog);
  const auto start = [&](const std::string& person, const std::string& name) {
    return service->call_as(person, call_body("start", R"({"app":"cluster-desktop","name":")" + name + "\"}"),
                            kClusterStart)
        .json;
  };
  ASSERT_NE(member(start("alice", "one"), "number"), "0");
  ASSERT_NE(member(start("alice", "two"), "number"), "0");
  const std::string queued = start("bob", "three");
  EXPECT_EQ(member(queued, "number"), "0") << queued;
  EXPECT_EQ(member(queued, "state"), "queued") << queued;
  const std::string bobs_job = member(queued, "job");
  EXPECT_FALSE(bobs_job.empty());
  const std::string waiting = service->call_as("bob", call_body("desktops", "{}")).json;
  EXPECT_NE(waiting.find(R"("state":"queued","job":)" + bobs_job), std::string::npos) << waiting;
  EXPECT_EQ(service->call_as("bob", call_body("view", named("three"))).json, error_json(-12, "Session has no viewer"))
      << "no screen while it waits";

  // A ticket opens alice's screen on its node, once.
  const std::string ticket = ticket_of(*service, "alice", "one");
  ASSERT_EQ(ticket.size(), 48u);
  const std::string first = through_bridge(ticket, "alice");
  EXPECT_NE(first.find("RFB 003.008"), std::string::npos) << first << read_file(kBridgeLog);
  const std::string second = through_bridge(ticket, "alice");
  EXPECT_EQ(second.find("RFB"), std::string::npos);
  EXPECT_NE(second.find("\n403"), std::string::npos) << second;

  // A place frees: bob's desktop starts by itself.
  EXPECT_EQ(service->call_as("alice", call_body("stop", named("two"))).json, R"({"result":0})");
  EXPECT_TRUE(wait_until([&] {
    return member(service->call_as("bob", call_body("status", named("three"))).json, "state") == "running";
  }, 60s)) << service->process().err();
  EXPECT_NE(through_bridge(ticket_of(*service, "bob", "three"), "bob").find("RFB 003.008"), std::string::npos);

  // The service crashes and comes back: it knows its cluster sessions again.
  service->crash();
  service.reset();
  service.emplace(R"({"identity": "remote_user", "viewer_ticket_seconds": 600})",
                  ServiceOptions{.socket_group = "www-data"});
  const std::string adopted = service->call_as("alice", call_body("status", named("one"))).json;
  EXPECT_EQ(member(adopted, "state"), "running") << adopted;
  const std::string reopened = through_bridge(ticket_of(*service, "alice", "one"), "alice");
  EXPECT_NE(reopened.find("RFB 003.008"), std::string::npos)
      << "an adopted cluster desktop still opens: " << reopened << "\n" << read_file(kBridgeLog) << "\n"
      << service->process().err();

  // bob's node dies with his desktop: the session ends and says so.
  const std::string host = member(service->call_as("bob", call_body("status", named("three"))).json, "host");
  const int node = host == "node1" ? 1 : 2;
  ASSERT_EQ(kill(cluster.slurmd(node), SIGKILL), 0);
  for (const pid_t pid : processes_of_user(kBob)) kill(pid, SIGKILL);
  (void)run({"/usr/bin/scontrol", "update", "NodeName=" + host, "State=DOWN", "Reason=test"});
  EXPECT_TRUE(wait_until([&] {
    return service->call_as("bob", call_body("status", named("three"))).json ==
           error_json(-5, "Session does not exists");
  }, 90s)) << service->process().err();
  EXPECT_NE(service->process().err().find("session bob/three: ended, job " + bobs_job), std::string::npos)
      << service->process().err();

  // The orderly stop cancels the cluster sessions with the local ones.
  const std::string alices_job = member(adopted, "job");
  service->process().signal(SIGINT);
  EXPECT_TRUE(service->process().wait(60s).has_value());
  EXPECT_NE(service->process().err().find("session alice/one: ended, job " + alices_job + " cancelled"),
            std::string::npos)
      << service->process().err();
  EXPECT_TRUE(wait_until([&] { return run({"/usr/bin/squeue", "-h", "-j", alices_job, "-o", "%T"}).out.find("RUNNING") ==
                                      std::string::npos; }, 30s));
  EXPECT_TRUE(wait_until([] { return processes_of_user(kAlice).empty(); }, 30s));
}

// From the page, as a person: a cluster desktop opens in the browser and
// takes what is typed; with both nodes full, the page says the desktop
// waits for a place, and opens it once one frees.
TEST_F(Cluster, APersonUsesAClusterDesktopFromThePage) {
  SlurmCluster cluster(2);
  write_cluster_definition(2);
  write_web_logins({{"alice", "alice-secret"}});
  Service service(R"({"identity": "remote_user", "viewer_ticket_seconds": 600})",
                  ServiceOptions{.socket_group = "www-data"});
  WebServer web(shipped_site());
  Child bridge = start_bridge();
  ASSERT_TRUE(bridge_up()) << read_file(kBridgeLog);
  const std::string out = host_path(DORLANE_TEST_OUTPUT) + "/cluster";
  std::filesystem::create_directories(out);

  PageBrowser browser(out);
  ASSERT_DONE(browser.login("alice", "alice-secret"));
  ASSERT_DONE(browser.open("http://127.0.0.1:8080/desktops/"));
  const BrowserReply logged = browser.wait_for("Logged in as alice");
  ASSERT_TRUE(logged.ok) << logged.error
                         << browser.eval("JSON.stringify(performance.getEntriesByType('resource').map(e => e.name + ' ' + "
                                         "e.responseStatus + ' ' + e.duration))").value
                         << web.log();
  ASSERT_DONE(browser.click("Start", "Desktop on the cluster"));
  const BrowserReply connected = browser.wait_for("Connected", 60);
  ASSERT_TRUE(connected.ok) << connected.error << read_file(kBridgeLog) << web.log() << service.process().err();
  const std::string status = service.call_as("alice", call_body("status", named("desktop-1"))).json;
  const std::string job = member(status, "job");
  const std::string display = member(status, "number");
  ASSERT_EQ(member(status, "state"), "running") << status;

  // The canvas shows the node's screen: the root window taken on the node,
  // as alice, differs from the canvas in few pixels. What is typed reaches
  // the desktop's terminal on the node, as alice.
  const auto canvas_shows_the_screen = [&]() -> ::testing::AssertionResult {
    std::string last;
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::this_thread::sleep_for(1s);
      const BrowserReply canvas = browser.canvas(out + "/canvas.png");
      if (!canvas.ok) return ::testing::AssertionFailure() << canvas.error;
      const RunResult grab =
          run({"/usr/bin/srun", "--jobid=" + job, "--overlap", "--quiet", "--chdir=/", "/usr/bin/env", "DISPLAY=:" + display,
               "XAUTHORITY=/home/alice/.Xauthority", "/usr/bin/import", "-window", "root", "/home/alice/node.png"},
              SpawnOptions{.env = {"PATH=/usr/bin:/bin"}, .uid = kAlice, .gid = kAlice}, 30s);
      if (grab.status != 0) return ::testing::AssertionFailure() << "import on the node: " << grab.err;
      const RunResult difference = run({"/usr/bin/compare", "-metric", "AE", "-fuzz", "10%", out + "/canvas.png",
                                        "/home/alice/node.png", "null:"});
      const std::string size = run({"/usr/bin/identify", "-format", "%wx%h", "/home/alice/node.png"}).out;
      const double pixels = std::atof(size.c_str()) * std::atof(size.c_str() + size.find('x') + 1);
      if (difference.status == 0 || (difference.status == 1 && std::stod("0" + difference.err) < pixels / 100)) {
        return ::testing::AssertionSuccess();
      }
      last = "canvas " + canvas.value + ", node " + size + ", differing: " + difference.err;
    }
    return ::testing::AssertionFailure() << last;
  };
  EXPECT_TRUE(canvas_shows_the_screen());
  ASSERT_DONE(browser.screenshot(out + "/cluster-desktop.png"));
  ASSERT_DONE(browser.command(R"({"do":"point","x":200,"y":150,"click":true})"));
  ASSERT_DONE(browser.type("cd\nhostname > typed-on-the-node\n"));
  struct stat typed {};
  EXPECT_TRUE(wait_until([&] { return stat("/home/alice/typed-on-the-node", &typed) == 0 && typed.st_size > 0; }, 30s));
  EXPECT_EQ(typed.st_uid, static_cast<uid_t>(kAlice));
  EXPECT_EQ(read_file("/home/alice/typed-on-the-node"), member(status, "host") + "\n");

  // The other node taken too: the next desktop waits for a place, and
  // the page says so in words.
  ASSERT_DONE(browser.click("Back to the list"));
  ASSERT_NE(member(service.call_as("alice", call_body("start", R"({"app":"cluster-desktop","name":"other"})"),
                                   kClusterStart)
                       .json,
                   "number"),
            "0");
  // Once the list shows it (it refreshes by itself), nothing moves under
  // the click.
  ASSERT_DONE(browser.wait_for("other", 30));
  ASSERT_DONE(browser.click("Start", "Desktop on the cluster"));
  ASSERT_DONE(browser.wait_for("Waiting for a place on the cluster", 30));
  EXPECT_DONE(browser.wait_for("waiting since", 5));
  EXPECT_EQ(browser.eval("document.body.innerText.includes('on node1, until ') || "
                         "document.body.innerText.includes('on node2, until ')").value,
            "true")
      << "when a desktop's time ends";
  ASSERT_DONE(browser.screenshot(out + "/cluster-queued.png"));
  EXPECT_EQ(browser.eval("document.body.innerText.includes('-3')").value, "false");
  // A place frees: the waiting desktop opens by itself.
  EXPECT_EQ(service.call_as("alice", call_body("stop", named("other"))).json, R"({"result":0})");
  ASSERT_DONE(browser.wait_for("Connected", 90));
}

}  // namespace
}  // namespace dorlane::testing

namespace dorlane::testing {
namespace {

// bob's ordinary job, running or waiting: its id.
std::string submit_plain_job(int uid) {
  const RunResult submitted =
      run({"/usr/bin/sbatch", "--parsable", "--job-name=plain", "--output=/dev/null", "--chdir=/", "--wrap",
           "exec /bin/sleep 1000"},
          SpawnOptions{.env = {"PATH=/usr/bin:/bin"}, .uid = uid, .gid = uid}, 30s);
  return submitted.out.substr(0, submitted.out.find_first_of(";\n"));
}

bool job_alive(const std::string& job) {
  const std::string state = run({"/usr/bin/squeue", "-h", "-j", job, "-o", "%T"}).out;
  return state.find("RUNNING") != std::string::npos || state.find("PENDING") != std::string::npos;
}

// What a person's sbatch prints is theirs to rewrite (a debugger on their
// own process will do): the service takes a job as the session's only once
// Slurm says it is the person's and of the session's name, and root's
// scancel names the person's user. A state file that names somebody else's
// job is forgotten, the job left alone.
TEST_F(Cluster, ARewrittenJobIdReachesNobodyElsesJob) {
  SlurmCluster cluster(2);
  write_cluster_definition(20, true);
  const std::string bobs = submit_plain_job(kBob);
  ASSERT_FALSE(bobs.empty());
  ASSERT_TRUE(wait_until([&] { return job_alive(bobs); }, 30s));
  // alice's sbatch submits her job as ever, then says it was bob's.
  std::filesystem::copy_file("/usr/bin/sbatch", "/tmp/.sandbox/real-sbatch");
  write_file("/tmp/.sandbox/lying-sbatch", "#!/bin/sh\n/tmp/.sandbox/real-sbatch \"$@\" >/dev/null\necho " + bobs + "\n",
             0755);
  ASSERT_EQ(run({"/usr/bin/mount", "--bind", "/tmp/.sandbox/lying-sbatch", "/usr/bin/sbatch"}).status, 0);
  {
    Service service(R"({"identity": "remote_user"})", ServiceOptions{.socket_group = "www-data"});
    const std::string reply =
        service.call_as("alice", call_body("start", R"({"app":"cluster-desktop","name":"desk"})"), kClusterStart).json;
    EXPECT_EQ(reply, error_json(-3, "Unable to spawn session"));
    EXPECT_NE(service.process().err().find("which is bob's job plain"), std::string::npos) << service.process().err();
    EXPECT_EQ(service.call_as("alice", call_body("stop", named("desk"))).json, error_json(-5, "Session does not exists"));
    // What alice's sbatch did submit, under the session's name, is cancelled.
    EXPECT_TRUE(wait_until([] { return processes_of_user(kAlice).empty() &&
                                       run({"/usr/bin/squeue", "-h", "-u", "alice", "-o", "%i"}).out.empty(); },
                           60s))
        << run({"/usr/bin/squeue", "-h", "-o", "%i %u %j %T"}).out;
  }
  ASSERT_EQ(run({"/usr/bin/umount", "/usr/bin/sbatch"}).status, 0);
  EXPECT_TRUE(job_alive(bobs)) << "bob's job runs on";

  // A state file of an earlier run naming bob's job as alice's session:
  // the next service asks Slurm, forgets it, and leaves bob's job running.
  {
    Service service(R"({"identity": "remote_user"})", ServiceOptions{.socket_group = "www-data"});
    const std::string started =
        service.call_as("alice", call_body("start", R"({"app":"cluster-desktop","name":"desk"})"), kClusterStart).json;
    ASSERT_EQ(started.rfind(R"({"result":{"number":)", 0), 0u) << started << service.process().err();
    const std::string alices = member(service.call_as("alice", call_body("status", named("desk"))).json, "job");
    service.crash();
    const std::string state = read_file("/run/dorlane/sessions/job-" + alices + ".json");
    std::string forged = state;
    forged.replace(forged.find("\"" + alices + "\""), alices.size() + 2, "\"" + bobs + "\"");
    write_file("/run/dorlane/sessions/job-" + bobs + ".json", forged, 0600);
    std::filesystem::remove("/run/dorlane/sessions/job-" + alices + ".json");
    (void)run({"/usr/bin/scancel", alices});
  }
  Service service(R"({"identity": "remote_user"})", ServiceOptions{.socket_group = "www-data"});
  EXPECT_TRUE(wait_until([&] { return service.process().err().find("not this session's") != std::string::npos; },
                         30s))
      << service.process().err();
  EXPECT_EQ(service.call_as("alice", call_body("stop", named("desk"))).json, error_json(-5, "Session does not exists"));
  EXPECT_FALSE(exists("/run/dorlane/sessions/job-" + bobs + ".json"));
  EXPECT_TRUE(job_alive(bobs)) << "bob's job runs on";
  (void)run({"/usr/bin/scancel", bobs});
}

// A long queue, anybody's, is read whole: squeue's answer of some 200 KB
// (the running desktop listed after the waiting jobs) keeps the desktop
// known, where a cut answer would have it forgotten with its job running.
TEST_F(Cluster, ALongQueueIsReadWhole) {
  SlurmCluster cluster(2);
  write_cluster_definition(20, true);
  const std::string name(1000, 'q');
  const RunResult queued = run({"/bin/sh", "-c",
                                "for i in $(seq 200); do /usr/bin/sbatch --hold --job-name=" + name +
                                    " --output=/dev/null --chdir=/ --wrap true >/dev/null || exit 1; done"},
                               SpawnOptions{.env = {"PATH=/usr/bin:/bin"}, .uid = kBob, .gid = kBob}, 300s);
  ASSERT_EQ(queued.status, 0) << queued.err;
  const std::string listing = run({"/usr/bin/squeue", "--noheader", "--states=all", "--format=%i|%T|%N|%e|%u|%j"}).out;
  ASSERT_GT(listing.size(), 150000u) << "the queue says less than it should: " << listing.size();
  Service service(R"({"identity": "remote_user"})", ServiceOptions{.socket_group = "www-data"});
  const std::string started =
      service.call_as("alice", call_body("start", R"({"app":"cluster-desktop","name":"desk"})"), kClusterStart).json;
  ASSERT_EQ(started.rfind(R"({"result":{"number":)", 0), 0u) << started << service.process().err();
  // squeue is asked every 2 s while the desktop runs: a few answers later
  // it is still known.
  std::this_thread::sleep_for(8s);
  const std::string status = service.call_as("alice", call_body("status", named("desk"))).json;
  EXPECT_EQ(member(status, "state"), "running") << status << service.process().err();
  EXPECT_EQ(service.process().err().find("has left the queue"), std::string::npos) << service.process().err();
  (void)run({"/usr/bin/scancel", "--user=bob"});
}

}  // namespace
}  // namespace dorlane::testing
