// Session control through the real service: start with user creation and
// privilege drop, refusals, display allocation, status, stop, setsize and
// the kill-all on SIGINT.
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/service.h"

namespace dorlane::testing {
namespace {

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_definitions();
    write_file("/etc/dorlane/sessions/stubborn.conf", R"({"app": "stubborn"})");
    write_file("/etc/dorlane/apps/stubborn.conf",
               R"({"title": "S", "binary": "/bin/sh", "params": ["-c", "trap '' TERM; exec /bin/sleep 1000"]})");
    // Xvfb's RandR cannot change its screen with xrandr --fb (its one CRTC can
    // be neither switched off nor made larger than at start); Xvnc's can grow.
    // No VNC port and no TCP: only the local display socket.
    write_file("/etc/dorlane/sessions/xserver.conf", R"({"app": "xvnc"})");
    write_file("/etc/dorlane/apps/xvnc.conf", R"({"title": "X", "binary": "/usr/bin/Xvnc", "type": "xorg",
        "params": [":%n", "-geometry", "1024x768", "-depth", "24", "-SecurityTypes", "None", "-rfbport", "-1",
                   "-nolisten", "tcp", "-noreset"]})");
  }

  // The runner registered under `name`, read back through "status".
  pid_t runner_of(Service& service, const std::string& name) {
    const std::string json = service.call(R"({"method":"status","params":{"name":")" + name + "\"}}").json;
    const size_t at = json.find("\"pid\":");
    return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + 6);
  }

  // The first application the runner started, once it runs /bin/sleep (all
  // test sessions end up there, the stubborn one after setting its trap).
  pid_t first_app(pid_t runner) {
    pid_t app = -1;
    wait_until([&] {
      const auto children = proc_children(runner);
      if (children.empty()) return false;
      app = children.front();
      return wait_for_program(app, "/bin/sleep", 0ms);
    });
    return app;
  }
};

TEST_F(Sessions, StartCreatesTheUserAndRunsTheSessionAsThatUser) {
  Service service(R"({"create_user": true})");
  const auto before = std::chrono::steady_clock::now();
  const Reply reply = service.call(
      R"({"method":"start","id":4,"params":{"app":"sleepy","name":"lab1","user":"alice","uid":1500}})");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1s) << "the answer comes after the one-second pause";
  EXPECT_EQ(reply.json, R"({"result":{"number":1},"id":4})");

  const passwd* alice = getpwnam("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->pw_uid, 1500u);
  // No "user_shell": useradd's own default, as for an account made by hand.
  const std::string defaults = run({"/usr/sbin/useradd", "-D"}).out;
  const size_t shell = defaults.find("SHELL=");
  ASSERT_NE(shell, std::string::npos) << defaults;
  EXPECT_EQ(alice->pw_shell, defaults.substr(shell + 6, defaults.find('\n', shell) - shell - 6));
  struct stat home {};
  ASSERT_EQ(stat("/home/alice", &home), 0);
  EXPECT_EQ(home.st_mode & 07777, 0700u);
  EXPECT_EQ(home.st_uid, 1500u);
  EXPECT_EQ(home.st_gid, 1500u);

  const pid_t runner = runner_of(service, "lab1");
  ASSERT_GT(runner, 0);
  EXPECT_EQ(proc_status_field(runner, "Uid"), "1500\t1500\t1500\t1500");
  EXPECT_EQ(proc_status_field(runner, "Gid"), "1500\t1500\t1500\t1500");
  // A login's groups (initgroups: the account's own group) and environment.
  EXPECT_EQ(proc_status_field(runner, "Groups"), "1500 ");  // the kernel ends the list with a space
  EXPECT_EQ(proc_pgid(runner), runner);
  EXPECT_EQ(proc_strings(runner, "cmdline"),
            (std::vector<std::string>{"/proc/self/exe", "-s", "sleepy", "-n", "1", "-x", "-l"}));
  const std::vector<std::string> environment = proc_strings(runner, "environ");
  for (const char* entry : {"USER=alice", "LOGNAME=alice", "HOME=/home/alice"}) {
    EXPECT_NE(std::find(environment.begin(), environment.end(), entry), environment.end()) << entry;
  }
  // Its shell, a login shell of /etc/shells, is handed on.
  EXPECT_NE(std::find(environment.begin(), environment.end(), std::string("SHELL=") + alice->pw_shell),
            environment.end());
  // None of the service's descriptors (the FastCGI sockets) got through.
  EXPECT_EQ(proc_open_fds(runner), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(proc_fd_target(runner, 0), "/dev/null");

  const pid_t app = first_app(runner);
  ASSERT_GT(app, 0);
  EXPECT_EQ(proc_strings(app, "cmdline"), (std::vector<std::string>{"/bin/sleep", "1000"}));
  EXPECT_EQ(proc_pgid(app), app);
  EXPECT_EQ(proc_status_field(app, "Uid"), "1500\t1500\t1500\t1500");
  EXPECT_EQ(proc_open_fds(app), (std::vector<int>{0, 1, 2}));
  for (int fd : {0, 1, 2}) EXPECT_EQ(proc_fd_target(app, fd), "/dev/null") << fd;

  // An existing home directory is somebody's files: no new account takes
  // it over, and it keeps its owner.
  mkdir("/home/bob", 0755);
  EXPECT_EQ(service.call(R"({"method":"start","params":{"app":"sleepy","name":"lab2","user":"bob","uid":1600}})").json,
            R"({"result":0,"error":{"code":-3,"message":"Unable to spawn session"}})");
  EXPECT_EQ(getpwnam("bob"), nullptr);
  ASSERT_EQ(stat("/home/bob", &home), 0);
  EXPECT_EQ(home.st_uid, 0u);
  EXPECT_EQ(home.st_mode & 07777, 0755u);
}

// The accounts the service makes get the site's login shell.
TEST_F(Sessions, MadeAccountsGetTheSitesShell) {
  Service service(R"({"create_user": true, "user_shell": "/bin/bash"})");
  ASSERT_EQ(service.call(start_body("sleepy", "sh", "shelly", R"(,"uid":1510)")).json, R"({"result":{"number":1}})");
  const passwd* made = getpwnam("shelly");
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->pw_shell, "/bin/bash");
}

// From the stop on, a desktop is ending for every caller, also while its
// programs take seconds to end: nobody is offered to open it again.
TEST_F(Sessions, AStoppedDesktopIsEndingForEveryCaller) {
  create_test_user("sten", 2210);
  Service service;
  ASSERT_EQ(service.call(start_body("stubborn", "st", "sten")).json, R"({"result":{"number":1}})");
  const pid_t runner = runner_of(service, "st");
  ASSERT_GT(first_app(runner), 0);
  EXPECT_NE(service.call(call_body("desktops", "{}")).json.find(R"("name":"st","app":"stubborn")"),
            std::string::npos);
  EXPECT_NE(service.call(call_body("desktops", "{}")).json.find(R"("ending":false)"), std::string::npos);
  ASSERT_EQ(service.call(call_body("stop", R"({"name":"st"})")).json, R"({"result":0})");
  // The runner waits out its grace for the program that ignores SIGTERM.
  EXPECT_TRUE(process_alive(runner));
  const std::string listed = service.call(call_body("desktops", "{}")).json;
  EXPECT_NE(listed.find(R"("ending":true,"reason":"stopped")"), std::string::npos) << listed;
}

TEST_F(Sessions, DebugKeepsTheApplicationsOutput) {
  create_test_user("carol", 1700);
  std::filesystem::remove_all("/home/carol");
  // What the application writes, a line with a carriage return and an escape
  // among it, reaches the service's log through a pipe, each line behind the
  // session's name: nothing a session writes can read as the service's own.
  write_file("/etc/dorlane/sessions/talker.conf", R"({"app": "talker"})");
  write_file("/etc/dorlane/apps/talker.conf", R"({"title": "T", "binary": "/bin/sh", "params": ["-c",
      "echo said on stdout; printf 'dorlane: forged\\r\\033[2K\\n' >&2; exec /bin/sleep 1000"]})");
  Service service(R"({"debug": true})");
  ASSERT_EQ(service.call(R"({"method":"start","params":{"app":"talker","name":"d","user":"carol"}})").json,
            R"({"result":{"number":1}})");
  const pid_t runner = runner_of(service, "d");
  EXPECT_EQ(proc_strings(runner, "cmdline"), (std::vector<std::string>{"/proc/self/exe", "-s", "talker", "-n", "1", "-l"}));
  // nologin is no shell to hand on: a terminal would run it and close.
  const std::vector<std::string> environment = proc_strings(runner, "environ");
  EXPECT_TRUE(std::none_of(environment.begin(), environment.end(),
                           [](const std::string& entry) { return entry.starts_with("SHELL="); }));
  const pid_t app = first_app(runner);
  for (const pid_t pid : {runner, app}) {
    for (const int fd : {1, 2}) {
      const std::string target = proc_fd_target(pid, fd);
      EXPECT_EQ(target.rfind("pipe:", 0), 0u) << pid << " fd " << fd << ": " << target;
      EXPECT_NE(target, proc_fd_target(service.pid(), 1));
      EXPECT_NE(target, proc_fd_target(service.pid(), 2));
    }
  }
  EXPECT_TRUE(wait_until([&] {
    const std::string log = service.process().err();
    return log.find("session d: runner: said on stdout\n") != std::string::npos &&
           log.find("session d: runner: dorlane: forged\\x0d\\x1b[2K\n") != std::string::npos;
  })) << service.process().err();
  EXPECT_EQ(service.process().out(), "") << "nothing of the session on the service's standard output";
  EXPECT_FALSE(exists("/home/carol")) << "no directory without create_user";
}

TEST_F(Sessions, RefusedCallsHaveNoSideEffects) {
  create_test_user("dave", 1800);
  create_test_user("erin", 500);
  Service service(R"({"create_user": true})");
  ASSERT_EQ(service.call(R"({"method":"start","params":{"app":"sleepy","name":"taken","user":"dave"}})").json,
            R"({"result":{"number":1}})");
  struct Case {
    const char* name;
    std::string params;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no app", R"({})", -6, "Invalid parameter"},
      {"app not a string", R"({"app":5,"name":"n"})", -6, "Invalid parameter"},
      {"no name", R"({"app":"sleepy"})", -1, "Invalid format"},
      {"empty name", R"({"app":"sleepy","name":""})", -1, "Invalid format"},
      {"numeric name", R"({"app":"sleepy","name":5})", -1, "Invalid format"},
      {"registered name", R"({"app":"sleepy","name":"taken","user":"newbie","uid":1900})", -4,
       "Session already exists"},
      {"slash in user", R"({"app":"sleepy","name":"n","user":"a/b","uid":1900})", -6, "Invalid parameter"},
      {"dash at start of user", R"({"app":"sleepy","name":"n","user":"-x","uid":1900})", -6, "Invalid parameter"},
      {"uid above range", R"({"app":"sleepy","name":"n","user":"dave","uid":70000})", -9, "Forbidden"},
      {"gid 0", R"({"app":"sleepy","name":"n","user":"dave","gid":0})", -9, "Forbidden"},
      {"missing user without uid", R"({"app":"sleepy","name":"n","user":"newbie"})", -9, "Forbidden"},
      {"no user: the service's own, root", R"({"app":"sleepy","name":"n"})", -9, "Forbidden"},
      {"uid from passwd below range", R"({"app":"sleepy","name":"n","user":"erin"})", -9, "Forbidden"},
      {"display held by a session", R"({"app":"sleepy","name":"n","user":"dave","number":1})", -8,
       "Invalid session number"},
      {"display above range", R"({"app":"sleepy","name":"n","user":"dave","number":20001})", -8,
       "Invalid session number"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service.call(R"({"method":"start","params":)" + c.params + "}").json, error_json(c.code, c.message))
        << c.name;
  }
  EXPECT_EQ(getpwnam("newbie"), nullptr);
  EXPECT_FALSE(exists("/home/newbie"));
  // A refusal for the uid range says why in the log: the administrator's
  // first account may lie below uidmin.
  EXPECT_NE(service.process().err().find("start refused: uid 70000 of user dave is outside uidmin 1001 to uidax 65536"),
            std::string::npos)
      << service.process().err();
  EXPECT_NE(service.process().err().find("start refused: uid 0 of user root is outside uidmin"), std::string::npos);
  EXPECT_EQ(service.call(R"({"method":"start","params":{"app":"sleepy","name":"next","user":"dave"}})").json,
            R"({"result":{"number":2}})")
      << "no refused call used a display number";
}

TEST_F(Sessions, MissingUserWithoutCreationIsRefused) {
  Service service;
  EXPECT_EQ(service.call(R"({"method":"start","params":{"app":"sleepy","name":"n","user":"frank","uid":1500}})").json,
            error_json(-11, "Unknown error"));
  EXPECT_EQ(getpwnam("frank"), nullptr);
}

TEST_F(Sessions, DisplayAllocation) {
  create_test_user("gina", 2000);
  Service service(R"({"session_min": 5, "session_max": 7})");
  // A live process's lock (the test's own pid) holds the display.
  write_file("/tmp/.X6-lock", "  " + std::to_string(getpid()) + "\n");
  auto start = [&](const std::string& name, const std::string& extra = "") {
    return service.call(R"({"method":"start","params":{"app":"sleepy","user":"gina","name":")" + name + "\"" + extra +
                        "}}")
        .json;
  };
  EXPECT_EQ(start("explicit", R"(,"number":7)"), R"({"result":{"number":7}})");
  EXPECT_FALSE(exists("/tmp/.X7-lock")) << "the probe leaves no file behind";
  EXPECT_EQ(start("foreign lock", R"(,"number":6)"), error_json(-8, "Invalid session number"));
  EXPECT_EQ(start("string number", R"(,"number":"7")"), R"({"result":{"number":5}})");
  EXPECT_EQ(start("exhausted"), error_json(-8, "Invalid session number"));
  unlink("/tmp/.X6-lock");
  EXPECT_EQ(start("wraps"), R"({"result":{"number":6}})");
}

TEST_F(Sessions, StatusAndStop) {
  create_test_user("hal\"q", 2100);
  Service service;
  ASSERT_EQ(service.call(R"({"method":"start","params":{"app":"sleepy","name":"s1","user":"hal\"q","number":3}})").json,
            R"({"result":{"number":3}})");
  const pid_t runner = runner_of(service, "s1");
  EXPECT_EQ(service.call(R"({"method":"status","params":{"name":"s1\u0000tail"}})").json,
            R"({"result":{"user":"hal\"q","port":5903,"number":3,"pid":)" + std::to_string(runner) + "}}");
  const pid_t app = first_app(runner);

  const std::vector<std::string> bad = {R"({"method":"stop"})", R"({"method":"stop","params":null})",
                                        R"({"method":"stop","params":[1]})", R"({"method":"stop","params":{"name":5}})",
                                        R"({"method":"status","params":7})"};
  for (const std::string& body : bad) EXPECT_EQ(service.call(body).json, error_json(-1, "Invalid format")) << body;
  EXPECT_EQ(service.call(R"({"method":"stop","params":{"name":"nope"}})").json,
            error_json(-5, "Session does not exists"));

  // "kill" other than the literal true is SIGTERM: the runner ends its application and exits.
  EXPECT_EQ(service.call(R"({"method":"stop","params":{"name":"s1","kill":"true"}})").json, R"({"result":0})");
  EXPECT_TRUE(wait_until([&] { return !process_alive(runner) && !process_alive(app); }));
  // It leaves the registry once the last of it is gone, its login's keeper
  // too (a moment after the runner).
  EXPECT_TRUE(wait_until([&] {
    return service.call(R"({"method":"status","params":{"name":"s1"}})").json ==
           error_json(-5, "Session does not exists");
  }));
}

TEST_F(Sessions, StopTwiceAndKill) {
  create_test_user("ivy", 2200);
  Service service;
  ASSERT_EQ(service.call(R"({"method":"start","params":{"app":"stubborn","name":"st","user":"ivy"}})").json,
            R"({"result":{"number":1}})");
  const pid_t runner = runner_of(service, "st");
  ASSERT_GT(first_app(runner), 0);
  // The application ignores SIGTERM, so the runner lives on through its grace period.
  EXPECT_EQ(service.call(R"({"method":"stop","params":{"name":"st"}})").json, R"({"result":0})");
  EXPECT_EQ(service.call(R"({"method":"stop","params":{"name":"st","kill":1}})").json, R"({"result":0})");
  EXPECT_TRUE(process_alive(runner));
  EXPECT_TRUE(wait_until([&] { return !process_alive(runner); }, 20s));
  // It leaves the registry once the last of it is gone: its login closed
  // and its keeper ended after the runner.
  EXPECT_TRUE(wait_until([&] {
    return service.call(R"({"method":"stop","params":{"name":"st"}})").json ==
           error_json(-5, "Session does not exists");
  }));

  ASSERT_EQ(service.call(R"({"method":"start","params":{"app":"sleepy","name":"k","user":"ivy"}})").json,
            R"({"result":{"number":2}})");
  const pid_t killed = runner_of(service, "k");
  const pid_t orphan = first_app(killed);
  EXPECT_EQ(service.call(R"({"method":"stop","params":{"name":"k","kill":true}})").json, R"({"result":0})");
  EXPECT_TRUE(wait_until([&] { return !process_alive(killed); }));
  // The runner could not end its application; the session's cgroup does.
  EXPECT_TRUE(wait_until([&] { return !process_alive(orphan); }));
}

TEST_F(Sessions, SetsizeChangesARealScreen) {
  create_test_user("jo", 2300);
  Service service;
  ASSERT_EQ(service.call(R"({"method":"start","params":{"app":"xserver","name":"x","user":"jo","number":42}})").json,
            R"({"result":{"number":42}})");
  ASSERT_TRUE(wait_until([] { return exists("/tmp/.X11-unix/X42"); }));
  EXPECT_EQ(screen_size(42), "1024x768");

  EXPECT_EQ(service.call(R"({"method":"setsize","params":{"name":"x","width":1280,"height":1024}})").json,
            R"({"result":0})");
  EXPECT_EQ(screen_size(42), "1280x1024");

  const std::vector<std::string> bad = {R"({"name":"x","width":1024})", R"({"name":"x","width":"1024","height":7})",
                                        R"({"name":"x","height":7})", R"({"name":5,"width":1,"height":1})"};
  for (const std::string& params : bad) {
    EXPECT_EQ(service.call(R"({"method":"setsize","params":)" + params + "}").json, error_json(-1, "Invalid format"))
        << params;
  }
  EXPECT_EQ(service.call(R"({"method":"setsize","params":{"name":"y","width":"bad"}})").json,
            error_json(-5, "Session does not exists"));
  // Whatever xrandr makes of this size, the call answers 0.
  EXPECT_EQ(service.call(R"({"method":"setsize","params":{"name":"x","width":-1,"height":0}})").json,
            R"({"result":0})");
}

TEST_F(Sessions, SetsizeWithoutXrandrStillAnswers) {
  create_test_user("kim", 2400);
  Service service;
  ASSERT_EQ(service.call(R"({"method":"start","params":{"app":"sleepy","name":"n","user":"kim"}})").json,
            R"({"result":{"number":1}})");
  EXPECT_EQ(service.call(R"({"method":"setsize","params":{"name":"n","width":800,"height":600}})").json,
            R"({"result":0})")
      << "no X server on the display";
  write_file("/tmp/.sandbox/not-executable", "", 0644);
  ASSERT_EQ(mount("/tmp/.sandbox/not-executable", "/usr/bin/xrandr", nullptr, MS_BIND, nullptr), 0);
  EXPECT_EQ(service.call(R"({"method":"setsize","params":{"name":"n","width":800,"height":600}})").json,
            R"({"result":0})");
  umount("/usr/bin/xrandr");
  // xrandr runs as the session's user: what it says reaches the log through the service.
  EXPECT_TRUE(wait_until([&] {
    return service.process().err().find("session n: xrandr: Unable to start /usr/bin/xrandr, error: 13\n") !=
           std::string::npos;
  })) << service.process().err();
}

TEST_F(Sessions, SigintEndsEverySession) {
  create_test_user("lee", 2500);
  Service service;
  std::vector<pid_t> processes;
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_EQ(service.call(R"({"method":"start","params":{"app":"sleepy","user":"lee","name":")" + std::string(name) +
                           "\"}}")
                  .status,
              200);
    const pid_t runner = runner_of(service, name);
    processes.push_back(runner);
    processes.push_back(first_app(runner));
  }
  service.process().signal(SIGINT);
  EXPECT_EQ(service.process().wait(30s), 0);
  EXPECT_EQ(service.process().out(), "Killing all..\n");
  for (pid_t pid : processes) EXPECT_FALSE(process_alive(pid)) << pid;
}

// A session's programs start in its user's home, or in "/" for a user
// without one: never in the directory the service was started from.
TEST_F(Sessions, ProgramsStartInTheUsersHome) {
  create_test_user("hal", 2501);
  create_test_user("ned", 2502);
  std::filesystem::remove_all("/home/ned");  // the administrator's start runs without one
  Service service;
  struct Case {
    const char* user;
    const char* expected;
  };
  for (const Case& c : {Case{"hal", "/home/hal"}, Case{"ned", "/"}}) {
    const std::string name = std::string("wd-") + c.user;
    ASSERT_EQ(service.call(start_body("sleepy", name, c.user)).json.rfind(R"({"result":{"number":)", 0), 0u) << c.user;
    const pid_t app = first_app(runner_of(service, name));
    ASSERT_GT(app, 0) << c.user;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(app) + "/cwd").string(), c.expected) << c.user;
  }
}

// How soon a start answers is the site's choice: never before
// start_pause_ms after the fork, at once with 0 (the session is up by then).
TEST_F(Sessions, StartPauseIsASetting) {
  create_test_user("pia", 2503);
  struct Case {
    int pause_ms;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  for (const Case& c : {Case{0, 0ms, 5000ms}, Case{1000, 1000ms, 60000ms}, Case{6000, 6000ms, 60000ms}}) {
    Service service(R"({"start_pause_ms": )" + std::to_string(c.pause_ms) + "}");
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(service.call(start_body("sleepy", "p", "pia")).json, R"({"result":{"number":1}})") << c.pause_ms;
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, c.at_least) << c.pause_ms;
    EXPECT_LT(took, c.below) << c.pause_ms << ": a pause of 0 must not wait for the default's second and more";
  }
}

}  // namespace
}  // namespace dorlane::testing
