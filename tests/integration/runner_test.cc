// The session runner run directly as an unprivileged user: loading,
// placeholders, launching, the X socket wait, supervision and termination.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/sandbox.h"

namespace dorlane::testing {
namespace {

using Strings = std::vector<std::string>;
constexpr int kUid = 3000;

std::string json_list(const Strings& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
  return out + "]";
}

void app(const std::string& name, const std::string& binary, const Strings& params = {}, const Strings& envs = {},
         const std::string& type = "other") {
  write_file("/etc/dorlane/apps/" + name + ".conf", R"({"title":"t","binary":")" + binary + R"(","type":")" + type +
                                                        R"(","params":)" + json_list(params) +
                                                        R"(,"envs":)" + json_list(envs) + "}");
}

void session(const std::string& name, const Strings& apps, const Strings& envs = {}) {
  write_file("/etc/dorlane/sessions/" + name + ".conf",
             R"({"apps":)" + json_list(apps) + R"(,"envs":)" + json_list(envs) + "}");
}

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    create_test_user("mia", kUid);
    app("sleeper", "/bin/sleep", {"1000"});
    app("stubborn", "/bin/sh", {"-c", "trap '' TERM; exec /bin/sleep 1000"});
  }
  void TearDown() override {
    for (pid_t pid : processes_of_user(kUid)) kill(pid, SIGKILL);
  }

  Child start(const Strings& args) {
    Strings argv = {dorlane_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child(argv, SpawnOptions{.env = {}, .stdin_path = "/dev/null", .uid = kUid, .gid = kUid});
  }

  // The runner's applications once `count` of them run their own programs
  // (/proc shows an empty command line while a program is being executed).
  std::vector<pid_t> apps_of(pid_t runner, size_t count) {
    std::vector<pid_t> apps;
    wait_until([&] {
      apps.clear();
      for (pid_t child : proc_children(runner)) {
        const auto argv = proc_strings(child, "cmdline");
        if (!argv.empty() && argv != proc_strings(runner, "cmdline")) apps.push_back(child);
      }
      return apps.size() >= count;
    });
    return apps;
  }

  bool nothing_left() {
    return wait_until([] { return processes_of_user(kUid).empty(); });
  }
};

TEST_F(Runner, LoadAndLaunchFailures) {
  write_file("/etc/dorlane/sessions/bad-json.conf", "{");
  write_file("/etc/dorlane/sessions/bad-apps.conf", R"({"apps": ["sleeper", 5]})");
  session("missing-app", {"sleeper", "nosuch"});
  write_file("/etc/dorlane/apps/untitled.conf", R"({"binary": "/bin/true"})");
  session("untitled", {"untitled"});
  app("ghost", "/no/such/binary");
  session("ghost", {"sleeper", "ghost"});
  app("relative", "sleep", {"1000"});
  session("relative", {"sleeper", "relative"});
  session("empty", {});
  struct Case {
    const char* session;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"bad-json", 255, "Unable to spawn session: -1\n"},
      {"bad-apps", 255, "Unable to spawn session: -1\n"},
      {"nosuch", 251, "Unable to spawn session: -5\n"},
      {"missing-app", 250, "Unable to spawn session: -6\n"},
      {"untitled", 255, "Unable to spawn session: -1\n"},
      {"ghost", 249, "Unable to spawn session: -7\n"},
      {"relative", 249, "Unable to spawn session: -7\n"},  // no search along PATH
      {"empty", 0, ""},
  };
  for (const Case& c : cases) {
    Child runner = start({"-s", c.session, "-n", "4"});
    EXPECT_EQ(runner.wait(20s), c.status) << c.session;
    EXPECT_EQ(runner.err(), c.err) << c.session;
    EXPECT_EQ(runner.out(), "") << c.session;
    EXPECT_TRUE(nothing_left()) << c.session << ": what was started has been ended";
  }
}

TEST_F(Runner, VectorsAndPlaceholders) {
  app("show", "/bin/sh", {"-c", "sleep 1000; :", "%u", "%h", "%d", "%n", "%p", "%%u"}, {"A=%n", "PATH=/bin"});
  session("show", {"show"}, {"S=1", "HOME=%h"});
  struct Case {
    const char* name;
    Strings args;
    Strings argv;
    Strings environ;
  };
  const std::vector<Case> cases = {
      {"every option",
       {"-s", "show", "-n", "5", "-u", "mia", "-d", "dsk", "-p", "77", "-m", "/home/x"},
       {"/bin/sh", "-c", "sleep 1000; :", "mia", "/home/x", "dsk", "5", "77", "%mia"},
       {"S=1", "HOME=/home/x", "A=5", "PATH=/bin"}},
      // As the service starts it: %u stays empty, %h is the account's home.
      {"as the service starts it",
       {"-s", "show", "-n", "6"},
       {"/bin/sh", "-c", "sleep 1000; :", "", "/home/mia", "desktop", "6", "6", "%"},
       {"S=1", "HOME=/home/mia", "A=6", "PATH=/bin"}},
  };
  for (const Case& c : cases) {
    Child runner = start(c.args);
    const auto apps = apps_of(runner.pid(), 1);
    ASSERT_EQ(apps.size(), 1u) << c.name;
    EXPECT_EQ(proc_strings(apps[0], "cmdline"), c.argv) << c.name;
    EXPECT_EQ(proc_strings(apps[0], "environ"), c.environ) << c.name << ": session entries first, nothing inherited";
    runner.signal(SIGTERM);
    EXPECT_EQ(runner.wait(), 0) << c.name;
  }
  EXPECT_TRUE(nothing_left());
}

TEST_F(Runner, VectorLimits) {
  Strings thirty_params(30, "1000");
  Strings sixteen_envs, fifteen_envs;
  for (int i = 0; i < 16; ++i) sixteen_envs.push_back("E" + std::to_string(i) + "=x");
  fifteen_envs.assign(sixteen_envs.begin(), sixteen_envs.begin() + 15);
  app("params30", "/bin/sleep", thirty_params);
  Strings thirty_one = thirty_params;
  thirty_one.push_back("1000");
  app("params31", "/bin/sleep", thirty_one);
  app("envs15", "/bin/sleep", {"1000"}, fifteen_envs);
  app("envs16", "/bin/sleep", {"1000"}, sixteen_envs);
  session("fits", {"params30", "envs15"}, sixteen_envs);  // 16 + 15 = 31 entries
  session("too-many-params", {"sleeper", "params31"});
  session("too-many-envs", {"sleeper", "envs16"}, sixteen_envs);  // 32 entries

  Child fits = start({"-s", "fits", "-n", "1"});
  EXPECT_EQ(apps_of(fits.pid(), 2).size(), 2u);
  fits.signal(SIGTERM);
  EXPECT_EQ(fits.wait(), 0);
  for (const char* name : {"too-many-params", "too-many-envs"}) {
    Child runner = start({"-s", name, "-n", "1"});
    EXPECT_EQ(runner.wait(), 249) << name;
    EXPECT_EQ(runner.err(), "Unable to spawn session: -7\n") << name;
    EXPECT_TRUE(nothing_left()) << name;
  }
}

TEST_F(Runner, CloseOutputOption) {
  session("one", {"sleeper"});
  for (bool close_output : {true, false}) {
    Strings args = {"-s", "one", "-n", "1"};
    if (close_output) args.push_back("-x");
    Child runner = start(args);
    const auto apps = apps_of(runner.pid(), 1);
    ASSERT_EQ(apps.size(), 1u);
    for (int fd : {1, 2}) {
      if (close_output) {
        EXPECT_EQ(proc_fd_target(apps[0], fd), "/dev/null") << fd;
      } else {
        EXPECT_EQ(proc_fd_target(apps[0], fd), proc_fd_target(runner.pid(), fd)) << fd;
      }
    }
    runner.signal(SIGTERM);
    EXPECT_EQ(runner.wait(), 0);
  }
}

TEST_F(Runner, StopSignalsEndTheSession) {
  session("pair", {"sleeper", "sleeper"});
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    Child runner = start({"-s", "pair", "-n", "2"});
    const auto apps = apps_of(runner.pid(), 2);
    ASSERT_EQ(apps.size(), 2u) << signal_number;
    EXPECT_NE(proc_pgid(apps[0]), proc_pgid(apps[1])) << "the same application twice: two groups";
    runner.signal(signal_number);
    EXPECT_EQ(runner.wait(), 0) << signal_number;
    EXPECT_EQ(runner.err(), "") << signal_number;
    EXPECT_TRUE(nothing_left()) << signal_number;
  }
}

TEST_F(Runner, FirstApplicationToEndEndsTheRest) {
  session("trio", {"sleeper", "sleeper", "sleeper"});
  Child runner = start({"-s", "trio", "-n", "2"});
  const auto apps = apps_of(runner.pid(), 3);
  ASSERT_EQ(apps.size(), 3u);
  kill(apps[1], SIGKILL);
  EXPECT_EQ(runner.wait(), 0);
  EXPECT_TRUE(nothing_left());
}

TEST_F(Runner, StubbornApplicationGetsSigkill) {
  session("stubborn", {"stubborn", "sleeper"});
  Child runner = start({"-s", "stubborn", "-n", "3"});
  const auto apps = apps_of(runner.pid(), 2);
  ASSERT_EQ(apps.size(), 2u);
  // Both run sleep once the stubborn one has set its trap and executed it.
  for (pid_t pid : apps) ASSERT_TRUE(wait_for_program(pid, "/bin/sleep"));
  runner.signal(SIGTERM);
  EXPECT_FALSE(runner.wait(2s).has_value()) << "the grace period runs before SIGKILL";
  EXPECT_EQ(runner.wait(30s), 0);
  EXPECT_TRUE(nothing_left());
}

TEST_F(Runner, XSocketWait) {
  // A "server" that never makes its socket: about 10 s, then -7 and it is ended.
  app("silent-x", "/bin/sleep", {"1000"}, {}, "xorg");
  session("silent", {"silent-x", "sleeper"});
  Child silent = start({"-s", "silent", "-n", "8"});

  // A socket path that already exists ends the wait at once.
  write_file("/tmp/.X11-unix/X9", "");
  session("present", {"silent-x", "sleeper"});
  Child present = start({"-s", "present", "-n", "9"});
  EXPECT_EQ(apps_of(present.pid(), 2).size(), 2u);
  present.signal(SIGTERM);
  EXPECT_EQ(present.wait(), 0);

  // A stop signal during the wait: the launching goes on, then the session ends at once.
  app("slow-x", "/bin/sh", {"-c", "sleep 1; : > /tmp/.X11-unix/X%n; exec sleep 1000"}, {}, "xorg");
  session("slow", {"slow-x", "sleeper"});
  Child slow = start({"-s", "slow", "-n", "10"});
  ASSERT_EQ(apps_of(slow.pid(), 1).size(), 1u);
  slow.signal(SIGTERM);
  EXPECT_EQ(slow.wait(), 0);

  EXPECT_EQ(silent.wait(30s), 249);
  EXPECT_EQ(silent.err(), "Unable to spawn session: -7\n");
  EXPECT_TRUE(nothing_left());
}

TEST_F(Runner, RealDesktop) {
  // -noreset: a server resets when its last client leaves, and drops the
  // clients that connect meanwhile. The polls below are such clients: without
  // it, a poll that ends just as twm connects ends twm, and with it the
  // session, on a loaded machine.
  app("xvfb", "/usr/bin/Xvfb", {":%n", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, {}, "xorg");
  app("twm", "/usr/bin/twm", {}, {"DISPLAY=:%n"}, "wm");
  // A position of its own: twm asks the user to place a window that has none,
  // and holds the server meanwhile; it does so whenever the window appears
  // after twm is up, which on a loaded machine is a matter of luck.
  app("xterm", "/usr/bin/xterm", {"-title", "dorlane-term", "-geometry", "80x24+10+10"},
      {"DISPLAY=:%n", "PATH=/usr/bin:/bin"}, "xapp");
  session("desktop", {"xvfb", "twm", "xterm"});
  Child runner = start({"-s", "desktop", "-n", "21", "-x"});
  const auto apps = apps_of(runner.pid(), 3);
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_TRUE(exists("/tmp/.X11-unix/X21"));
  EXPECT_TRUE(exists("/tmp/.X21-lock"));
  for (pid_t pid : apps) EXPECT_EQ(proc_pgid(pid), pid);
  // Each query is bounded on its own, so that a held server shows as a
  // failure with what was running. The whole wait is generous.
  RunResult last;
  EXPECT_TRUE(wait_until(
      [&] {
        last = run({"/usr/bin/xwininfo", "-root", "-tree"}, SpawnOptions{.env = {"DISPLAY=:21"}}, 5s);
        return last.out.find("dorlane-term") != std::string::npos;
      },
      90s))
      << "xwininfo: " << last.status << "\n" << last.out << last.err << "\nprocesses: "
      << run({"/bin/ps", "-eo", "pid,pgid,uid,stat,wchan:20,args"}, SpawnOptions{.env = {"PATH=/bin:/usr/bin"}}).out;

  pid_t window_manager = -1;
  for (pid_t pid : apps) {
    if (proc_strings(pid, "cmdline").front() == "/usr/bin/twm") window_manager = pid;
  }
  ASSERT_GT(window_manager, 0);
  // SIGKILL: a SIGTERM can be lost while twm is still setting up its handlers.
  kill(window_manager, SIGKILL);
  EXPECT_EQ(runner.wait(), 0);
  EXPECT_TRUE(nothing_left());
  EXPECT_FALSE(exists("/tmp/.X21-lock")) << "the X server ended cleanly";
}

}  // namespace
}  // namespace dorlane::testing
