// A pool of three hosts behind HAProxy with the shipped configuration: each
// host a set of namespaces of its own running the whole single-host stack
// (tests/pool/pool.sh), HAProxy on this test's loopback. New persons go
// where the agents say there is room, a person stays with their host, and
// when a host is away and back the page shows and reaches every desktop of
// the person on whichever host it runs.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "integration/examples.h"
#include "support/browser.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/service.h"
#include "support/web.h"

namespace dorlane::testing {
namespace {

namespace fs = std::filesystem;

const std::string kPool = "/tmp/.sandbox/pool";
const std::string kStats = kPool + "/haproxy.sock";
const std::string kPage = "http://127.0.0.1:8080/desktops/";

// The shipped configuration, as a site fills it in for three hosts: the
// hosts' addresses, the front on this test's loopback, the statistics
// socket the test reads the servers' states from.
std::string haproxy_config() {
  std::string config = read_file(host_path(DORLANE_DIST "/haproxy/dorlane.cfg"));
  const auto replace_all = [&](const std::string& shipped, const std::string& here) {
    for (size_t at = config.find(shipped); at != std::string::npos; at = config.find(shipped, at + here.size())) {
      config.replace(at, shipped.size(), here);
    }
  };
  for (int i = 1; i <= 3; ++i) {
    replace_all("192.0.2.1" + std::to_string(i) + ":80", "10.78.0." + std::to_string(i + 1) + ":8080");
  }
  replace_all("bind :80", "bind 127.0.0.1:8080");
  replace_all("/etc/haproxy/dorlane-hosts.json", kPool + "/dorlane-hosts.json");
  replace_all("  log /dev/log local0\n", "  log stderr format raw local0\n  stats socket " + kStats + " level admin\n");
  return config;
}

class HostPool {
 public:
  // `configs`: a host's own dorlane.conf, by host number.
  explicit HostPool(const std::map<int, std::string>& configs = {}) {
    fs::create_directories(kPool);
    for (const auto& [host, config] : configs) write_file(kPool + "/host" + std::to_string(host) + ".conf", config);
    write_file(kPool + "/lighttpd.conf", "server.document-root = \"/tmp/.sandbox/www\"\n"
                                         "server.bind = \"0.0.0.0\"\n"
                                         "server.port = 8080\n" +
                                             shipped_site("/run/dorlane/dorlane.sock"));
    fs::create_directories("/tmp/.sandbox/www");
    const std::string ctl = "/tmp/.sandbox/bin/dorlanectl";
    fs::copy_file(host_path(DORLANECTL_BINARY), ctl, fs::copy_options::overwrite_existing);
    chmod(ctl.c_str(), 0755);
    env_ = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "POOL=" + kPool, "DORLANE=" + dorlane_binary(),
            "DORLANECTL=" + ctl, "BRIDGE=" + install_bridge()};
    const RunResult up = run({"/bin/bash", host_path(DORLANE_POOL_SCRIPT), "up", "3"}, SpawnOptions{.env = env_},
                             std::chrono::seconds(120));
    if (up.status != 0) {
      std::fprintf(stderr, "the pool did not come up:\n%s\n%s\n", up.out.c_str(), up.err.c_str());
      std::abort();
    }
    fs::copy_file(host_path(DORLANE_DIST "/haproxy/dorlane-hosts.json"), kPool + "/dorlane-hosts.json",
                  fs::copy_options::overwrite_existing);
    write_file(kPool + "/haproxy.cfg", haproxy_config());
    haproxy_ = Child({"/usr/sbin/haproxy", "-db", "-f", kPool + "/haproxy.cfg"});
    if (!wait_until([&] { return up_servers() == 3; }, 30s)) {
      std::fprintf(stderr, "HAProxy did not see the hosts: %s\n%s\n", haproxy_.err().c_str(), stat().c_str());
      std::abort();
    }
  }

  ~HostPool() {
    haproxy_.signal(SIGTERM);
    haproxy_.wait(10s);
    (void)run({"/bin/bash", host_path(DORLANE_POOL_SCRIPT), "down"}, SpawnOptions{.env = env_}, 60s);
  }

  // Runs `argv` in host `host`'s namespaces.
  RunResult on_host(int host, const std::vector<std::string>& argv) const {
    std::vector<std::string> command = {"/usr/bin/nsenter", "--target",
                                        read_file(kPool + "/host" + std::to_string(host) + ".pid"), "--net", "--uts",
                                        "--mount"};
    while (!command[2].empty() && command[2].back() == '\n') command[2].pop_back();
    command.insert(command.end(), argv.begin(), argv.end());
    return run(command, SpawnOptions{.env = env_});
  }

  RunResult script(const std::string& what, int host) const {
    return run({"/bin/bash", host_path(DORLANE_POOL_SCRIPT), what, std::to_string(host)}, SpawnOptions{.env = env_});
  }

  // HAProxy's view of server `name` of the pool: "STATUS WEIGHT".
  std::string server(const std::string& name) const {
    std::istringstream lines(stat());
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream cells(line);
      for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
      if (fields.size() > 18 && fields[0] == "pool" && fields[1] == name) return fields[17] + " " + fields[18];
    }
    return "";
  }

  std::string log() const { return haproxy_.err(); }

 private:
  std::string stat() const {
    return run({"/bin/sh", "-c", "echo 'show stat' | socat stdio UNIX-CONNECT:" + kStats}).out;
  }
  int up_servers() const {
    int up = 0;
    for (const char* name : {"host1", "host2", "host3"}) up += server(name).rfind("UP ", 0) == 0;
    return up;
  }

  std::vector<std::string> env_;
  Child haproxy_;
};

// A call through the front as `person` (password PERSON-secret), to the pool
// or, with `host`, to that host's pinned path.
HttpResult call_as(const std::string& person, const std::string& body, const std::string& host = "") {
  return curl("POST", body, (host.empty() ? "" : "/hosts/" + host) + "/dorlane", {"-u", person + ":" + person + "-secret"});
}

// Which host answered a person's "desktops" (its "host").
std::string host_of(const std::string& person) {
  const std::string body = call_as(person, R"({"method":"desktops"})").body;
  const std::string key = R"("host":")";
  const size_t at = body.find(key);
  return at == std::string::npos ? body : body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());
}

class Hosts : public ::testing::Test {
 protected:
  void SetUp() override {
    install_example_definitions();
    std::vector<std::pair<std::string, std::string>> logins;
    int id = 3501;
    for (const char* person : {"alice", "filler", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10"}) {
      create_user_with_home(person, id++);
      logins.emplace_back(person, std::string(person) + "-secret");
    }
    write_web_logins(logins);
    write_file("/etc/dorlane/dorlane.conf", R"({"identity": "remote_user", "viewer_ticket_seconds": 600})");
    out_ = host_path(DORLANE_TEST_OUTPUT) + "/hosts/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(out_);
  }

  std::string out_;
};

TEST_F(Hosts, NewPersonsGoWhereThereIsRoomAndStay) {
  HostPool pool({{3, R"({"identity": "remote_user", "capacity": 1})"}});
  // host2 is drained by its administrator, host3 is full.
  ASSERT_EQ(pool.on_host(2, {"/tmp/.sandbox/bin/dorlanectl", "drain", "on"}).status, 0);
  ASSERT_EQ(call_as("filler", R"({"method":"start","params":{"app":"xvfb-desktop","name":"filling"}})", "host3").body,
            R"({"result":{"number":1}})");
  ASSERT_TRUE(wait_until([&] { return pool.server("host2").rfind("DRAIN", 0) == 0 && pool.server("host3") == "UP 0"; },
                         30s))
      << pool.server("host2") << ", " << pool.server("host3");

  // Everybody new goes to host1, and stays there.
  for (const std::string person : {"p1", "p2", "p3", "p4"}) {
    for (int again = 0; again < 3; ++again) EXPECT_EQ(host_of(person), "host1") << person;
  }
  // A start of a person kept on a host that meanwhile became full is
  // refused there with the reason (the page then tries the other hosts).
  EXPECT_NE(call_as("p1", R"({"method":"start","params":{"app":"xvfb-desktop","name":"x"}})", "host3")
                .body.find(R"("code":-10)"),
            std::string::npos);

  // Room everywhere again: the next persons spread over the three, and the
  // first ones stay where they are.
  ASSERT_EQ(pool.on_host(2, {"/tmp/.sandbox/bin/dorlanectl", "drain", "off"}).status, 0);
  ASSERT_EQ(call_as("filler", R"({"method":"stop","params":{"name":"filling"}})", "host3").body, R"({"result":0})");
  ASSERT_TRUE(wait_until([&] {
    return pool.server("host2") == "UP 100" && pool.server("host3") == "UP 100";
  }, 30s)) << pool.server("host2") << ", " << pool.server("host3");
  std::set<std::string> reached;
  for (const std::string person : {"p5", "p6", "p7", "p8", "p9", "p10"}) reached.insert(host_of(person));
  EXPECT_EQ(reached, (std::set<std::string>{"host1", "host2", "host3"}));
  EXPECT_EQ(host_of("p1"), "host1");

  // A host pinned by name that is not in the pool is nobody's.
  EXPECT_EQ(call_as("p1", R"({"method":"desktops"})", "elsewhere").status, 404);

  // Only a login that a host has checked is kept: requests with made-up
  // names (no password, or a wrong one) fill the table with nothing, so
  // they cannot push a person out of it.
  std::string requests;
  for (int i = 0; i < 100; ++i) {
    requests += "url = \"http://127.0.0.1:8080/dorlane\"\nuser = \"made-up-" + std::to_string(i) +
                (i % 2 == 0 ? ":x" : ":") + "\"\noutput = \"/dev/null\"\nnext\n";
  }
  requests += "url = \"http://127.0.0.1:8080/dorlane\"\nuser = \"p1:wrong\"\noutput = \"/dev/null\"\n";
  write_file("/tmp/.sandbox/made-up.curl", requests);
  (void)run({"/usr/bin/curl", "-s", "-X", "POST", "-K", "/tmp/.sandbox/made-up.curl"}, {}, 120s);
  const std::string table = run({"/bin/sh", "-c", "echo 'show table pool' | socat stdio UNIX-CONNECT:" + kStats}).out;
  const std::set<std::string> persons = {"filler", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10"};
  std::istringstream lines(table);
  int kept = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(" key=");
    if (at == std::string::npos) continue;
    ++kept;
    const std::string key = line.substr(at + 5, line.find(' ', at + 5) - at - 5);
    EXPECT_EQ(persons.count(key), 1u) << "kept without a checked login: " << line;
  }
  EXPECT_GE(kept, 10) << table;
  EXPECT_EQ(host_of("p1"), "host1");
}

// Whether `browser` shows a connected desktop, then goes back to the list.
::testing::AssertionResult opens(PageBrowser& browser, const std::string& near, const std::string& picture) {
  BrowserReply step = browser.click("Open", near);
  if (step.ok) step = browser.wait_for("Connected", 60);
  if (step.ok) step = browser.wait_for(near);  // the viewer says which host
  if (step.ok) step = browser.screenshot(picture);
  if (step.ok) step = browser.click("Back to the list");
  return step.ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << near << ": " << step.error;
}

TEST_F(Hosts, NoDesktopIsLostFromSightWhenItsHostIsAway) {
  HostPool pool;
  const std::string start = R"({"method":"start","params":{"app":"xvnc-desktop","name":"desktop-1"}})";
  ASSERT_EQ(call_as("alice", start).body, R"({"result":{"number":1}})");
  const std::string first = host_of("alice");
  const int first_number = first.back() - '0';

  // Her host goes away: HAProxy sends her elsewhere, and the page says
  // which host it cannot reach, starts her a desktop on another, and
  // shows it.
  ASSERT_EQ(pool.script("cut", first_number).status, 0);
  ASSERT_TRUE(wait_until([&] { return pool.server(first).rfind("DOWN", 0) == 0; }, 30s)) << pool.server(first);
  PageBrowser browser(out_);
  ASSERT_DONE(browser.login("alice", "alice-secret"));
  ASSERT_DONE(browser.open(kPage));
  EXPECT_DONE(browser.wait_for("Desktops on " + first + " cannot be reached right now.", 30));
  EXPECT_DONE(browser.wait_for("You have no desktops running."));
  ASSERT_DONE(browser.click("Start", "Desktop in the browser"));
  ASSERT_DONE(browser.wait_for("Connected", 60));
  ASSERT_DONE(browser.click("Back to the list"));
  const std::string second = host_of("alice");
  EXPECT_NE(second, first);
  ASSERT_DONE(browser.screenshot(out_ + "/away.png"));

  // Back: both desktops listed, each opened and stopped through its own
  // host, whichever host the front now sends her to.
  ASSERT_EQ(pool.script("mend", first_number).status, 0);
  ASSERT_TRUE(wait_until([&] { return pool.server(first).rfind("UP", 0) == 0; }, 30s)) << pool.server(first);
  ASSERT_DONE(browser.open(kPage));
  ASSERT_DONE(browser.wait_for("on " + first, 30));
  ASSERT_DONE(browser.wait_for("on " + second));
  // (Its pinned path may come back a check after the pool's: the page asks
  // again by itself.)
  EXPECT_DONE(browser.wait_for("cannot be reached", 30, true));
  ASSERT_DONE(browser.screenshot(out_ + "/both.png"));
  EXPECT_TRUE(opens(browser, "on " + first, out_ + "/first.png"));
  EXPECT_TRUE(opens(browser, "on " + second, out_ + "/second.png"));

  // The host of the desktop being viewed is cut off: its WebSocket stays
  // open and silent, and the page says within seconds that the host does
  // not answer (not "Connected"); back, it connects again by itself.
  const int second_number = second.back() - '0';
  ASSERT_DONE(browser.click("Open", "on " + second));
  ASSERT_DONE(browser.wait_for("Connected", 60));
  ASSERT_EQ(pool.script("cut", second_number).status, 0);
  EXPECT_DONE(browser.wait_for("is not answering", 20));
  ASSERT_DONE(browser.screenshot(out_ + "/cut-while-viewed.png"));
  ASSERT_EQ(pool.script("mend", second_number).status, 0);
  ASSERT_TRUE(wait_until([&] { return pool.server(second).rfind("UP", 0) == 0; }, 30s)) << pool.server(second);
  EXPECT_DONE(browser.wait_for("Connected", 60));
  ASSERT_DONE(browser.click("Back to the list"));
  for (const std::string& host : {first, second}) {
    ASSERT_DONE(browser.click("Stop", "on " + host));
    ASSERT_DONE(browser.click("Stop desktop"));
    EXPECT_DONE(browser.wait_for("on " + host, 30, true));
    EXPECT_EQ(call_as("alice", R"({"method":"list"})", host).body, R"({"result":[]})") << host;
  }
  EXPECT_DONE(browser.wait_for("You have no desktops running."));
  // HAProxy logged every viewer's connection, and none of the tickets.
  EXPECT_NE(pool.log().find("/view/websockify"), std::string::npos) << pool.log();
  EXPECT_EQ(pool.log().find("token="), std::string::npos) << pool.log();
  if (HasFailure()) std::fprintf(stderr, "HAProxy:\n%s\n", pool.log().c_str());
}

}  // namespace
}  // namespace dorlane::testing
