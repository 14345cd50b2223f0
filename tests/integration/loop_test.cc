// The request loop under many callers and broken sessions: nobody holds the
// service, a start answers the truth, every stop signal is orderly, and an
// accept failure is survived. Real service, lighttpd, X servers and xrandr.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/fcgi_raw.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/service.h"
#include "support/web.h"

namespace dorlane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the monotonic clock, so a change of the wall time during a test cannot falsify the limits
// checked against it. The result keeps fractions, for limits such as 2.5 s.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Loop : public ::testing::Test {
 protected:
  // Runs ahead of each test body, so the definitions are on disk before a test constructs its
  // Service.
  void SetUp() override {
    write_test_definitions();
  }
};

// Sends the starts through the web server as separate curl processes, then makes further calls
// while they are still pending. A service that handled one start after another would fail the time
// limits here.
TEST_F(Loop, StartsInAStormAreAnsweredTogetherAndNobodyWaits) {
  create_test_user("storm", 3000);
  Service service;
  WebServer web;
  constexpr int kStarts = 16;
  const auto sent = Clock::now();
  std::vector<Child> starts;
  // Nothing is waited for in this loop, so all requests are under way at once. The names run from
  // s0 to s15, all for the same user.
  for (int i = 0; i < kStarts; ++i) starts.push_back(curl_async(start_body("sleepy", "s" + std::to_string(i), "storm")));

  // During the pauses: the sessions are registered, their names are taken,
  // and a call is answered at once instead of after the starts before it.
  ASSERT_TRUE(wait_until([] { return processes_of_user(3000).size() >= 1; }));
  const auto asked = Clock::now();
  // A name no start uses has a fixed answer, whatever the progress of the storm, so only the delay
  // is in question.
  const HttpResult status = curl("POST", R"({"method":"status","params":{"name":"nosuch"}})");
  const double status_seconds = seconds_since(asked);
  EXPECT_EQ(status.body, error_json(-5, "Session does not exists"));
  EXPECT_LT(status_seconds, 5.0) << "a status call waited for the starts";
  // The process seen above may belong to another of the sixteen starts, so s0 itself is polled
  // until its status carries a pid. Only then is the duplicate start below sure to meet a taken
  // name.
  ASSERT_TRUE(wait_until([&] {
    return curl("POST", R"({"method":"status","params":{"name":"s0"}})").body.find("\"pid\":") != std::string::npos;
  })) << "the session is registered from its fork on";
  EXPECT_EQ(curl("POST", start_body("sleepy", "s0", "storm")).body, error_json(-4, "Session already exists"));

  // A set folds equal replies into one. Sixteen entries therefore mean sixteen different answers,
  // and the loop over the numbers then shows they are exactly displays 1 to 16: the refused
  // duplicate of s0 used up none.
  std::set<std::string> bodies;
  for (Child& start : starts) {
    ASSERT_EQ(start.wait(30s), 0);
    const HttpResult result = curl_result(start.out());
    EXPECT_EQ(result.status, 200);
    bodies.insert(result.body);
  }
  const double all_seconds = seconds_since(sent);
  EXPECT_EQ(bodies.size(), static_cast<size_t>(kStarts)) << "every start got a display of its own";
  for (int number = 1; number <= kStarts; ++number) {
    EXPECT_EQ(bodies.count(R"({"result":{"number":)" + std::to_string(number) + "}}"), 1u) << number;
  }
  EXPECT_GE(all_seconds, 1.0) << "no reply leaves before the pause";
  // One after another they took 16 s; together they take about one.
  EXPECT_LT(all_seconds, 8.0);
}

// Freezes the X server so that xrandr connects to something that never answers, and checks that
// the service keeps serving others until it gives xrandr up.
TEST_F(Loop, SetsizeOnAStoppedServerHoldsNobody) {
  create_test_user("frozen", 3100);
  Service service;
  ASSERT_EQ(service.call(start_body("xvfb", "x", "frozen", R"(,"number":7)")).json, R"({"result":{"number":7}})");
  ASSERT_TRUE(exists("/tmp/.X11-unix/X7")) << "a start is answered once the X socket exists";
  pid_t server = -1;
  // The user owns other processes of the session too, so the server is picked by the first string
  // of its command line. It stays -1 when none matches, and the assertion stops the test before
  // kill() could take -1 as "every process".
  for (pid_t pid : processes_of_user(3100)) {
    if (proc_strings(pid, "cmdline").front() == "/usr/bin/Xvfb") server = pid;
  }
  ASSERT_GT(server, 0);
  // A stopped process keeps its sockets, so clients can still connect but get no reply. It also
  // does not act on SIGTERM until continued, hence the SIGCONT at the end.
  ASSERT_EQ(kill(server, SIGSTOP), 0);

  const auto sent = Clock::now();
  Child setsize = service.call_async(R"({"method":"setsize","id":2,"params":{"name":"x","width":800,"height":600}})");
  // Without this wait the next call might be answered before xrandr was even started, and the test
  // would prove nothing.
  ASSERT_TRUE(wait_until([] { return !processes_named("xrandr").empty(); }));
  const auto asked = Clock::now();
  EXPECT_EQ(service.call(R"({"method":"uploadLab","id":1})").json, R"({"result":0,"id":1})");
  EXPECT_LT(seconds_since(asked), 5.0) << "a call waited for xrandr";

  ASSERT_EQ(setsize.wait(40s), 0);
  // The caller gets result 0 although xrandr was given up; the timeout shows only in the service's
  // log. The ids, 2 here and 1 above, tie each reply to its own request.
  EXPECT_EQ(parse_reply(setsize.out()).json, R"({"result":0,"id":2})");
  EXPECT_GE(seconds_since(sent), 9.0) << "xrandr has its time limit";
  EXPECT_TRUE(processes_named("xrandr").empty()) << "xrandr is gone";
  EXPECT_NE(service.process().err().find("session x: setsize: xrandr timed out"), std::string::npos);
  (void)kill(server, SIGCONT);
}

// Each case fails at a different point of a start, yet the client sees the same error -3. All of
// them use the session name "b" on one service, so an entry left by one case would turn the next
// answer into -4, "Session already exists".
TEST_F(Loop, StartsThatCannotComeUpAreErrorsAndLeaveNothing) {
  create_test_user("broken", 3200);
  write_file("/etc/dorlane/sessions/nobinary.conf", R"({"app": "nobinary"})");
  write_file("/etc/dorlane/apps/nobinary.conf", R"({"title": "N", "binary": "/nonexistent/program"})");
  write_file("/etc/dorlane/sessions/noapp.conf", R"({"app": "sleeper", "apps": ["nosuchapp"]})");
  write_file("/etc/dorlane/sessions/deadx.conf", R"({"app": "deadx", "apps": ["sleeper"]})");
  // As the X server, /bin/true exits at once and never creates a socket, so waiting for the socket
  // alone would run to its full limit.
  write_file("/etc/dorlane/apps/deadx.conf", R"({"title": "X", "binary": "/bin/true", "type": "xorg"})");
  Service service;
  struct Case {
    const char* name;
    const char* app;
  };
  const std::vector<Case> cases = {
      {"missing binary", "nobinary"},
      {"missing application definition", "noapp"},
      {"missing session definition", "nosuchsession"},
      {"X server that exits at once", "deadx"},
  };
  for (const Case& c : cases) {
    const auto sent = Clock::now();
    EXPECT_EQ(service.call(start_body(c.app, "b", "broken")).json, error_json(-3, "Unable to spawn session")) << c.name;
    EXPECT_LT(seconds_since(sent), 5.0) << c.name << ": the X socket wait ends with its server";
    EXPECT_EQ(service.call(R"({"method":"status","params":{"name":"b"}})").json,
              error_json(-5, "Session does not exists"))
        << c.name << ": no entry is left";
    // Polled, since the reply may come before the last process has gone.
    EXPECT_TRUE(wait_until([] { return processes_of_user(3200).empty(); })) << c.name << ": no process is left";
  }
  EXPECT_NE(service.process().err().find("session b: start failed: "), std::string::npos);
}

// The opposite of a server that dies: this one is alive but late, and the start has to wait for it
// instead of failing.
TEST_F(Loop, ASlowXServerIsAnsweredOnceItsSocketExists) {
  create_test_user("patient", 3300);
  write_file("/etc/dorlane/sessions/slowx.conf", R"({"app": "slowx", "apps": ["sleeper"]})");
  // The shell sleeps, then exec puts Xvfb in its place under the same pid, so the process being
  // watched never ends in between. The %n becomes the display number, 9 in this test.
  write_file("/etc/dorlane/apps/slowx.conf", R"({"title": "X", "binary": "/bin/sh", "type": "xorg",
      "params": ["-c", "sleep 2.5; exec /usr/bin/Xvfb :%n -nolisten tcp -noreset"]})");
  Service service;
  const auto sent = Clock::now();
  EXPECT_EQ(service.call(start_body("slowx", "slow", "patient", R"(,"number":9)")).json, R"({"result":{"number":9}})");
  EXPECT_GE(seconds_since(sent), 2.5);
  EXPECT_TRUE(exists("/tmp/.X11-unix/X9"));
  const std::string log = service.process().err();
  // The text stops before the runner's pid, which differs from run to run.
  EXPECT_NE(log.find("session slow: start accepted: user patient uid 3300 gid 3300 display 9 runner "),
            std::string::npos)
      << log;
}

TEST_F(Loop, EveryStopSignalIsOrderly) {
  // Each pass has its own user and uid, 3400 plus the signal number (SIGTERM is 15, so ender15
  // with uid 3415), which keeps the process checks apart. Each also has a new Service, and the
  // second pass gets display 1 again only if the first released it.
  for (const int signal_number : {SIGTERM, SIGUSR1}) {
    SCOPED_TRACE(signal_number);
    create_test_user("ender" + std::to_string(signal_number), 3400 + signal_number);
    const std::string user = "ender" + std::to_string(signal_number);
    const int uid = 3400 + signal_number;
    Service service;
    ASSERT_EQ(service.call(start_body("xvfb", "running", user)).json, R"({"result":{"number":1}})");
    Child pending = service.call_async(start_body("sleepy", "pending", user));
    // Taken on (its runner forked, its reply waiting): counting the user's
    // processes would not tell, Xvfb runs xkbcomp now and then.
    ASSERT_TRUE(wait_until(
        [&] { return service.process().err().find("session pending: start accepted") != std::string::npos; }, 20s));
    service.process().signal(signal_number);
    ASSERT_EQ(pending.wait(20s), 0) << "client: " << pending.err() << "\nservice: " << service.process().err();
    EXPECT_EQ(parse_reply(pending.out()).json, R"({"result":{"number":2}})") << "the pending reply is delivered";
    EXPECT_EQ(service.process().wait(30s), 0);
    EXPECT_EQ(service.process().out(), "Killing all..\n");
    // Checked without polling: the service has already exited, so it must have ended every session
    // before that. An X server removes its lock file on an orderly exit, which the next check
    // relies on.
    EXPECT_TRUE(processes_of_user(uid).empty()) << "nothing of any session is left";
    EXPECT_FALSE(exists("/tmp/.X1-lock"));
  }
}

// SIGHUP (what "systemctl reload" sends) executes the program again in
// place, the one installed now: the calls in flight are answered first, the
// sessions run on and are taken up, and the new configuration is in force.
// A configuration that does not load changes nothing.
TEST_F(Loop, AReloadKeepsEverySessionAndTakesUpTheNewConfiguration) {
  namespace fs = std::filesystem;
  create_test_user("kept", 3460);
  // Returns -1 when the reply has no pid, as for an unknown session. The 6 skips the characters of
  // "pid": with its quotes and colon.
  const auto runner_of = [](Service& service, const std::string& name) {
    const std::string json = service.call(R"({"method":"status","params":{"name":")" + name + "\"}}").json;
    const size_t at = json.find("\"pid\":");
    return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + 6);
  };
  // Cuts the one line out of the limits table, or gives an empty string if it is absent. Callers
  // search for the number with a space on both sides, so " 100 " does not match 1000 or 2100.
  const auto open_files = [](pid_t pid) {
    const std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
    const size_t at = limits.find("Max open files");
    return at == std::string::npos ? std::string() : limits.substr(at, limits.find('\n', at) - at);
  };
  Service service(R"({"session_limits": {"open_files": 100}})");
  const pid_t pid = service.pid();
  ASSERT_EQ(service.call(start_body("xvfb", "running", "kept")).json, R"({"result":{"number":1}})");
  const pid_t runner = runner_of(service, "running");
  const std::vector<pid_t> servers = processes_named("Xvfb");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_NE(open_files(runner).find(" 100 "), std::string::npos) << open_files(runner);

  // An upgrade replaced the program; the configuration changed.
  const std::string program = dorlane_binary();
  fs::copy_file(program, program + ".new");
  // The rename puts a new file under the old path while the running process keeps the old one,
  // which /proc then shows as "(deleted)". Writing into the running program's file would fail with
  // ETXTBSY.
  ASSERT_EQ(rename((program + ".new").c_str(), program.c_str()), 0);
  ASSERT_NE(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string().find("(deleted)"), std::string::npos);
  write_file("/etc/dorlane/dorlane.conf", R"({"session_limits": {"open_files": 200}})");
  Child pending = service.call_async(start_body("sleepy", "pending", "kept"));
  ASSERT_TRUE(wait_until(
      [&] { return service.process().err().find("session pending: start accepted") != std::string::npos; }, 20s));
  service.process().signal(SIGHUP);
  ASSERT_TRUE(pending.wait(30s).has_value());
  EXPECT_EQ(parse_reply(pending.out()).json, R"({"result":{"number":2}})") << "the call in flight is answered";
  // The new image logs this once it has taken up sessions. The checks below have to come after it,
  // or they could still be looking at the old image.
  ASSERT_TRUE(wait_until([&] { return service.process().err().find("adopted") != std::string::npos; }, 30s))
      << service.process().err();

  // An exec keeps the pid, so a different one would mean the service had been started anew.
  EXPECT_EQ(service.pid(), pid);
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(), program) << "the new program runs";
  EXPECT_EQ(runner_of(service, "running"), runner) << "the session runs on, taken up";
  EXPECT_EQ(processes_named("Xvfb"), servers) << "its X server too";
  EXPECT_GT(runner_of(service, "pending"), 0);
  ASSERT_EQ(service.call(start_body("sleepy", "third", "kept")).json, R"({"result":{"number":3}})");
  EXPECT_NE(open_files(runner_of(service, "third")).find(" 200 "), std::string::npos)
      << "the new configuration is in force: " << open_files(runner_of(service, "third"));

  // A configuration that does not load: the reload is refused, nothing changes.
  write_file("/etc/dorlane/dorlane.conf", "{oops");
  service.process().signal(SIGHUP);
  ASSERT_TRUE(wait_until([&] { return service.process().err().find("reload refused") != std::string::npos; }, 20s));
  ASSERT_EQ(service.call(start_body("sleepy", "fourth", "kept")).json, R"({"result":{"number":4}})");
  // The limit is still 200, so the unreadable file neither replaced the configuration in force nor
  // reset it to defaults.
  EXPECT_NE(open_files(runner_of(service, "fourth")).find(" 200 "), std::string::npos);
  EXPECT_EQ(runner_of(service, "running"), runner);

  // The orderly stop ends what the earlier image started as well.
  service.process().signal(SIGINT);
  EXPECT_EQ(service.process().wait(60s), 0);
  EXPECT_TRUE(processes_of_user(3460).empty());
  EXPECT_FALSE(exists("/tmp/.X1-lock"));
}

// Lowers the running service's descriptor limit from outside, then restores it, with one client
// waiting throughout.
TEST_F(Loop, AnAcceptFailureIsSurvived) {
  Service service;
  EXPECT_EQ(service.call(R"({"method":"uploadLab"})").json, R"({"result":0})");
  // Too few descriptors for another connection: accept fails with EMFILE.
  rlimit old_limit{};
  ASSERT_EQ(prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &old_limit), 0);
  // A soft limit of 3 allows new descriptors 0 to 2 only, while those already open keep working.
  // The hard limit is left alone, so the old soft limit can be put back.
  const rlimit low{3, old_limit.rlim_max};
  ASSERT_EQ(prlimit(service.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  // The kernel completes the connection in the listen queue without accept, so the client is
  // connected and simply waits. That is why it can be answered after the limit is restored.
  Child call = service.call_async(R"({"method":"uploadLab","id":7})");
  ASSERT_TRUE(wait_until([&] { return service.process().err().find("accept failed") != std::string::npos; }));
  EXPECT_TRUE(service.process().running());
  ASSERT_EQ(prlimit(service.pid(), RLIMIT_NOFILE, &old_limit, nullptr), 0);
  ASSERT_EQ(call.wait(20s), 0);
  EXPECT_EQ(parse_reply(call.out()).json, R"({"result":0,"id":7})") << "the waiting call is answered";
  EXPECT_EQ(service.call(R"({"method":"uploadLab"})").json, R"({"result":0})");
}

// Leaves a client silent at different points of a FastCGI request and checks that another caller
// is still answered in time.
TEST_F(Loop, StalledClientsHoldTheLoopAtMostBriefly) {
  Service service;
  const std::string body = R"({"method":"uploadLab"})";
  const Params params = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(body.size())}};
  struct Case {
    const char* name;
    size_t bytes;  // of the request sent before the client stalls
  };
  // The begin record is 16 bytes; the parameters follow; the body ends it.
  const std::vector<Case> cases = {
      {"connected, nothing sent", 0},
      {"inside the begin record", 5},
      {"inside the parameters", 24},
      {"inside the body", 80},
  };
  for (const Case& c : cases) {
    const int stalled = send_part_and_stall(kSocketPath, params, body, c.bytes);
    ASSERT_GE(stalled, 0) << c.name;
    const auto asked = Clock::now();
    EXPECT_EQ(service.call(R"({"method":"uploadLab","id":1})").json, R"({"result":0,"id":1})") << c.name;
    EXPECT_LT(seconds_since(asked), 6.0) << c.name << ": held past the per-read limit";
    // Closed only after the other call was answered, so the stall lasts for the whole measurement,
    // and before the next case, so stalled clients do not add up.
    close(stalled);
  }
  EXPECT_TRUE(service.process().running());
}

}  // namespace
}  // namespace dorlane::testing
