// "stats": what the service has done since it began, and dorlanectl's
// table and Prometheus text of it, checked with promtool.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sandbox.h"
#include "support/service.h"

namespace dorlane::testing {
namespace {

// Builds a known history against a running service, then checks that its "stats" reply tells the
// same story. The first test leaves a session behind a crash, makes two good starts, two failed
// ones and a resize that times out, and compares the JSON, then dorlanectl's two renderings, with
// those counts. Session numbers and counts are matched as literal text, so a call added or moved
// there changes what must be expected. The second test checks who may ask for the counters at all.
constexpr int kUser = 3401;
const std::string kStats = R"({"method":"stats"})";

RunResult dorlanectl(const std::vector<std::string>& args) {
  const std::string binary = "/tmp/.sandbox/bin/dorlanectl";
  // Copied by the first call alone: copy_file fails when its target exists, and the first test
  // calls this twice.
  if (!exists(binary)) std::filesystem::copy_file(host_path(DORLANECTL_BINARY), binary);
  std::vector<std::string> argv = {binary, "--socket", kSocketPath};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// The part of `stats` from `key` up to the next `end`.
std::string member(const std::string& stats, const std::string& key, char end = ',') {
  // The first match wins, wherever it is nested. With key "sum" and the text "sum":0.0,"count":0
  // the value begins at 0 + 3 + 3 = 6, past two quotes and the colon, and the comma at 9 ends it:
  // 0.0. Without a later `end` the rest of the text is returned.
  const size_t at = stats.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  const size_t begin = at + key.size() + 3;
  return stats.substr(begin, stats.find(end, begin) - begin);
}

TEST(Stats, CountsWhatTheServiceDidAndPrometheusReadsIt) {
  write_test_definitions();
  // A session whose program ends at once: its start fails (-3).
  write_file("/etc/dorlane/sessions/brief.conf", R"({"app": "brief"})");
  write_file("/etc/dorlane/apps/brief.conf", R"({"title": "B", "binary": "/bin/true"})");
  create_test_user("counted", kUser);
  {
    // The crash leaves session 1 for the next service to adopt, which is why numbering goes on at
    // 2 below.
    Service crashing;
    ASSERT_EQ(crashing.call(start_body("sleepy", "old", "counted")).json, R"({"result":{"number":1}})");
    crashing.crash();
  }
  Service service;
  const auto began = std::chrono::system_clock::now();
  ASSERT_EQ(service.call(start_body("sleepy", "one", "counted")).json, R"({"result":{"number":2}})");
  ASSERT_EQ(service.call(start_body("xvfb", "two", "counted")).json, R"({"result":{"number":3}})");
  // A refused duplicate takes no session number but counts as a failed start.
  EXPECT_EQ(service.call(start_body("sleepy", "one", "counted")).json, error_json(-4, "Session already exists"));
  EXPECT_EQ(service.call(start_body("brief", "gone", "counted")).json, error_json(-3, "Unable to spawn session"));

  // A setsize whose xrandr never gets an answer (the X server is stopped):
  // killed at its deadline, and counted.
  const RunResult xvfb = run({"/usr/bin/pgrep", "-x", "Xvfb"}, SpawnOptions{.env = {"PATH=/usr/bin:/bin"}});
  ASSERT_EQ(xvfb.status, 0);
  // pgrep's status is checked first because stoi throws on empty output; it stops at the newline
  // after the pid.
  const pid_t server = std::stoi(xvfb.out);
  kill(server, SIGSTOP);
  // The reply is a success in spite of the timeout, so the counter is what shows it.
  EXPECT_EQ(service.call(R"({"method":"setsize","params":{"name":"two","width":800,"height":600}})").json,
            R"({"result":0})");
  kill(server, SIGCONT);

  const std::string stats = service.call(kStats).json;
  const long started = std::stol(member(stats, "started_at"));
  // This is the moment just after the service came up, not the time of the stats call.
  const long now = std::chrono::duration_cast<std::chrono::seconds>(began.time_since_epoch()).count();
  EXPECT_LE(started, now + 1);
  EXPECT_GE(started, now - 60);
  // Three running are the adopted session and the two started here; the adopted one is not among
  // the "ok" starts below.
  EXPECT_NE(stats.find(R"("sessions":{"running":3,"starting":0,"ending":0})"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"("starts":{"ok":2,"failed":2,"failures":[{"code":-4,"message":"Session already exists",)"
                       R"("count":1},{"code":-3,"message":"Unable to spawn session","count":1}]})"),
            std::string::npos)
      << stats;
  EXPECT_NE(stats.find(R"("setsize_timeouts":1,"adopted":1,"engines":{"local":{"running":3}},)"
                       R"("cluster_ready_seconds":{"sum":0.0,"count":0},"capacity":20000,"used":3,"draining":false})"),
            std::string::npos)
      << stats;
  // Two starts, each a second or a little more: none in the first bucket,
  // both by 30 s.
  EXPECT_NE(stats.find(R"({"le":0.5,"count":0})"), std::string::npos) << stats;
  // The bracket after it makes 30.0 the last bucket listed. A count of 2, not 4, shows that failed
  // starts are not timed.
  EXPECT_NE(stats.find(R"({"le":30.0,"count":2}],"sum":)"), std::string::npos) << stats;
  // Relies on the start durations coming before cluster_ready_seconds, whose own sum is 0.0.
  EXPECT_GE(std::stod(member(stats, "sum")), 2.0);

  // The table, and the Prometheus text that promtool accepts.
  const RunResult table = dorlanectl({"stats"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("sessions running    3\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("    -3 Unable to spawn session      1\n"), std::string::npos) << table.out;
  const RunResult metrics = dorlanectl({"stats", "--prometheus"});
  ASSERT_EQ(metrics.status, 0) << metrics.err;
  for (const char* line : {"dorlane_sessions{state=\"running\"} 3\n", "dorlane_starts_total{result=\"failed\"} 2\n",
                           "dorlane_start_duration_seconds_bucket{le=\"+Inf\"} 2\n",
                           "dorlane_start_duration_seconds_count 2\n", "dorlane_setsize_timeouts_total 1\n",
                           "dorlane_adopted_sessions_total 1\n", "# TYPE dorlane_start_duration_seconds histogram\n"}) {
    EXPECT_NE(metrics.out.find(line), std::string::npos) << line << metrics.out;
  }
  write_file("/tmp/.sandbox/metrics.prom", metrics.out);
  // The shell is there for the redirection, and PATH lets it find promtool by name.
  const RunResult check = run({"/bin/sh", "-c", "promtool check metrics < /tmp/.sandbox/metrics.prom"},
                              SpawnOptions{.env = {"PATH=/usr/bin:/bin"}});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST(Stats, ArePersonsNot) {
  write_test_definitions();
  Service service(R"({"identity": "remote_user", "admins": ["carol"]})", ServiceOptions{.socket_group = "www-data"});
  create_test_user("alice", kUser);
  EXPECT_EQ(service.call_as("alice", kStats).json, error_json(-13, "Not authorized"));
  EXPECT_EQ(service.call_as(std::nullopt, kStats).json, error_json(-13, "Not authorized"));
  // rfind from position 0 is a prefix test, as the start time that follows varies.
  EXPECT_EQ(service.call_as("carol", kStats).json.rfind(R"({"result":{"started_at":)", 0), 0u) << "an admin";
  EXPECT_EQ(service.call(kStats).json.rfind(R"({"result":{"started_at":)", 0), 0u) << "root at the socket";
}

}  // namespace
}  // namespace dorlane::testing
