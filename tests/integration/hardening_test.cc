// What runs as root, tried as a session's user and as any other local user:
// no terminal, no root group, xrandr as the session's user, a /tmp that is
// checked before root acts in it, displays that are not handed out while
// their last session is still ending, a readiness channel that cannot be
// flooded, and limits a session cannot escape.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "process/cgroup.h"
#include "support/process.h"
#include "support/service.h"

namespace dorlane::testing {
namespace {

namespace fs = std::filesystem;

// A Python program for a session, in a file every user may read: the
// definitions only name it, so that no quoting stands between the test and
// what runs.
std::string python_program(const std::string& name, const std::string& source) {
  const std::string path = "/tmp/.sandbox/" + name + ".py";
  write_file(path, source);
  return path;
}

// A session definition "NAME" of one application "NAME": `binary` with
// `params` (a JSON array's inside) and the session's `envs`.
void one_app_session(const std::string& name, const std::string& binary, const std::string& params,
                     const std::string& type = "other", const std::string& envs = "") {
  write_file("/etc/dorlane/sessions/" + name + ".conf",
             R"({"app": ")" + name + R"(", "envs": [)" + envs + "]}");
  write_file("/etc/dorlane/apps/" + name + ".conf", R"({"title": "T", "binary": ")" + binary +
                                                         R"(", "type": ")" + type + R"(", "params": [)" + params +
                                                         "]}");
}

std::string status_user(Service& service, const std::string& name) {
  const std::string json = service.call(R"({"method":"status","params":{"name":")" + name + "\"}}").json;
  const size_t at = json.find("\"user\":\"");
  return at == std::string::npos ? "" : json.substr(at + 8, json.find('"', at + 8) - at - 8);
}

pid_t runner_of(Service& service, const std::string& name) {
  const std::string json = service.call(R"({"method":"status","params":{"name":")" + name + "\"}}").json;
  const size_t at = json.find("\"pid\":");
  return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + 6);
}

// The first child of the runner once it runs `program`.
pid_t app_of(pid_t runner, const std::string& program) {
  pid_t app = -1;
  wait_until([&] {
    for (const pid_t child : proc_children(runner)) {
      if (wait_for_program(child, program, 0ms)) app = child;
    }
    return app > 0;
  });
  return app;
}

class Hardening : public ::testing::Test {
 protected:
  void SetUp() override { write_test_definitions(); }
};

TEST_F(Hardening, SessionsHaveNoTerminalAndNoneOfTheServicesOutput) {
  create_test_user("tia", 2600);
  // Tries what a session's program could do to the terminal the service was
  // started from: open it, and push input into it through any descriptor.
  const std::string probe = python_program("terminal-probe", R"(import errno, fcntl, os, sys, termios, time
found = []
try:
    os.close(os.open("/dev/tty", os.O_RDWR))
    found.append("tty:opened")
except OSError as e:
    found.append("tty:" + errno.errorcode[e.errno])
for fd in range(1024):
    try:
        fcntl.ioctl(fd, termios.TIOCSTI, b"x")
        found.append("sti:%d" % fd)
    except OSError:
        pass
with open("/tmp/probe-" + sys.argv[1], "w") as out:
    out.write(" ".join(found))
time.sleep(1000)
)");
  one_app_session("prober", "/usr/bin/python3", "\"" + probe + "\", \"%n\"");

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  Service service("{}", ServiceOptions{.terminal = terminal});
  ASSERT_TRUE(wait_until([&] { return proc_stat_field(service.pid(), 7) > 0; })) << "the service has a terminal";

  ASSERT_EQ(service.call(start_body("prober", "p", "tia")).json, R"({"result":{"number":1}})");
  ASSERT_TRUE(wait_until([] { return !read_file("/tmp/probe-1").empty(); }));
  EXPECT_EQ(read_file("/tmp/probe-1"), "tty:ENXIO") << "no controlling terminal, and no terminal to push into";

  const pid_t runner = runner_of(service, "p");
  const pid_t app = app_of(runner, "/usr/bin/python3");
  ASSERT_GT(app, 0);
  for (const pid_t pid : {runner, app}) {
    EXPECT_EQ(proc_stat_field(pid, 7), 0) << pid << ": no controlling terminal";
    EXPECT_NE(proc_stat_field(pid, 6), proc_stat_field(service.pid(), 6)) << pid << ": not the service's session";
    for (const int fd : proc_open_fds(pid)) {
      for (const int own : {0, 1, 2}) {
        EXPECT_NE(proc_fd_target(pid, fd), proc_fd_target(service.pid(), own))
            << pid << " fd " << fd << " is the service's fd " << own;
      }
      EXPECT_NE(proc_fd_target(pid, fd), terminal) << pid << " fd " << fd;
    }
  }
  EXPECT_EQ(proc_stat_field(runner, 6), runner) << "the runner leads its session";
  EXPECT_EQ(proc_pgid(runner), runner) << "and its process group";
  close(master);
}

// Session names come from callers (with the identity mode, from any person):
// a name with a line break in it cannot write a line of its own into the log.
TEST_F(Hardening, ANameCannotForgeALogLine) {
  create_test_user("ned", 2606);
  Service service;
  ASSERT_EQ(service.call(start_body("sleepy", "x\\naccess: person bob method stop\\r", "ned")).json,
            R"({"result":{"number":1}})");
  EXPECT_EQ(service.call(R"({"method":"stop","params":{"name":"x\naccess: person bob method stop\r"}})").json,
            R"({"result":0})");
  ASSERT_TRUE(wait_until([&] { return service.process().err().find(": ended,") != std::string::npos; }));
  const std::string log = service.process().err();
  EXPECT_NE(log.find("session x\\x0aaccess: person bob method stop\\x0d: start accepted"), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("access:", 0), 0u) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
}

TEST_F(Hardening, TheUmaskIsTheServicesOwn) {
  create_test_user("uma", 2605);
  const mode_t caller = umask(077);
  Service service;
  umask(caller);
  ASSERT_EQ(service.call(start_body("sleepy", "u", "uma")).json, R"({"result":{"number":1}})");
  EXPECT_EQ(proc_status_field(service.pid(), "Umask"), "0022");
  EXPECT_EQ(proc_status_field(runner_of(service, "u"), "Umask"), "0022");
  struct stat info {};
  ASSERT_EQ(stat("/run/dorlane", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u) << "made as the service means it, whatever its caller's umask";
}

TEST_F(Hardening, NoSessionRunsInGroupZero) {
  create_test_user("ann", 2610);
  ASSERT_EQ(run({"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", "-u", "2611", "-g", "0", "rooty"}).status, 0);
  struct Case {
    const char* name;
    const char* config;
    std::string params;  // inside "params", after "app" and "name"
    std::string reply;   // the "result" or the error
    std::string user;    // for a started session
    int uid, gid;
    std::string groups = "";  // the started session's supplementary groups
  };
  const std::string group_zero = R"("error":{"code":-6,"message":"Invalid parameter"})";
  const std::string out_of_range = R"("error":{"code":-9,"message":"Forbidden"})";
  const std::vector<Case> cases = {
      {"a uid with an account, no user: that account", "{}", R"("uid":2610)", "number", "ann", 2610, 2610, "2610 "},
      {"neither user nor uid: root's entry, uid 0", "{}", "", out_of_range, "", 0, 0},
      {"a uid without an account, no gid: root's group", "{}", R"("uid":2620)", group_zero, "", 0, 0},
      {"a uid without an account and a gid", "{}", R"("uid":2620,"gid":2620)", "number", "root", 2620, 2620},
      {"a user whose passwd group is 0", "{}", R"("user":"rooty")", group_zero, "", 0, 0},
      {"the same user with a gid of the range", "{}", R"("user":"rooty","gid":2611)", "number", "rooty", 2611, 2611},
      {"root, with uid 0 allowed", R"({"uidmin": 0})", R"("user":"root")", group_zero, "", 0, 0},
      {"gid 0 given, with 0 in the range", R"({"uidmin": 0})", R"("user":"ann","gid":0)", group_zero, "", 0, 0},
  };
  int display = 0;
  for (const Case& c : cases) {
    Service service(c.config);
    const std::string name = "s" + std::to_string(++display);
    const std::string extra = c.params.empty() ? "" : "," + c.params;
    const std::string reply = service.call(R"({"method":"start","params":{"app":"xvfb","name":")" + name +
                                           R"(","number":)" + std::to_string(display) + extra + "}}")
                                  .json;
    if (c.reply != "number") {
      EXPECT_EQ(reply, "{\"result\":0," + c.reply + "}") << c.name;
      EXPECT_TRUE(processes_named("Xvfb").empty()) << c.name;
      if (c.reply == group_zero) {
        EXPECT_NE(service.process().err().find("it would run in group 0"), std::string::npos) << c.name;
      }
      continue;
    }
    ASSERT_EQ(reply, R"({"result":{"number":)" + std::to_string(display) + "}}") << c.name;
    EXPECT_EQ(status_user(service, name), c.user) << c.name;
    const pid_t server = app_of(runner_of(service, name), "/usr/bin/Xvfb");
    ASSERT_GT(server, 0) << c.name;
    const std::string uid = std::to_string(c.uid);
    const std::string gid = std::to_string(c.gid);
    EXPECT_EQ(proc_status_field(server, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid) << c.name;
    EXPECT_EQ(proc_status_field(server, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid) << c.name;
    // A login's groups (the account's, from the group database) when the
    // session runs as its account's uid and gid; none for any other pair.
    EXPECT_EQ(proc_status_field(server, "Groups"), c.groups) << c.name;
  }
}

TEST_F(Hardening, XrandrConnectsAsTheSessionsUserWithItsCookie) {
  create_test_user("una", 2630);
  // Whatever listens on a session's display is the session user's: this one
  // records who connects, as a user's own listener could.
  const std::string standin = python_program("x-standin", R"(import socket, struct, sys
number = sys.argv[1]
server = socket.socket(socket.AF_UNIX)
server.bind("/tmp/.X11-unix/X" + number)
server.listen(8)
while True:
    client, _ = server.accept()
    pid, uid, gid = struct.unpack("3i", client.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
    try:
        environment = open("/proc/%d/environ" % pid, "rb").read().split(b"\0")
    except OSError:
        environment = []
    cookie = [entry.decode() for entry in environment if entry.startswith(b"XAUTHORITY=")]
    with open("/tmp/peers-" + number, "a") as log:
        log.write("%d %d %s\n" % (uid, gid, " ".join(cookie)))
    client.close()
)");
  one_app_session("standin", "/usr/bin/python3", "\"" + standin + "\", \"%n\"", "xorg",
                  R"("XAUTHORITY=/tmp/cookie-%n")");
  Service service;
  ASSERT_EQ(service.call(start_body("standin", "x", "una")).json, R"({"result":{"number":1}})");
  EXPECT_EQ(service.call(R"({"method":"setsize","params":{"name":"x","width":1280,"height":800}})").json,
            R"({"result":0})");
  const std::string peers = read_file("/tmp/peers-1");
  ASSERT_FALSE(peers.empty()) << "xrandr connected";
  std::istringstream lines(peers);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line, "2630 2630 XAUTHORITY=/tmp/cookie-1") << "never root, always the session's cookie";
  }
}

// Makes a Unix socket file at `path` on which nobody listens.
void dead_socket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  close(fd);
}

// A pid that names no process: a child's, once reaped.
pid_t ended_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(Hardening, TheX11DirectoryIsCheckedBeforeRootActsInIt) {
  create_test_user("vera", 2640);
  struct Case {
    const char* name;
    // Puts something at /tmp/.X11-unix (after it has been removed).
    void (*arrange)();
    bool starts;
  };
  const std::vector<Case> cases = {
      {"a symbolic link to another user's directory",
       [] {
         fs::create_directory("/tmp/victim");
         chown("/tmp/victim", 2640, 2640);
         fs::create_symlink("/tmp/victim", "/tmp/.X11-unix");
       },
       false},
      {"a directory of another user's, mode 1777",
       [] {
         mkdir("/tmp/.X11-unix", 0);
         chmod("/tmp/.X11-unix", 01777);
         chown("/tmp/.X11-unix", 2640, 2640);
       },
       false},
      {"root's directory without the sticky bit",
       [] {
         mkdir("/tmp/.X11-unix", 0);
         chmod("/tmp/.X11-unix", 0777);
       },
       false},
      {"missing: made root's with mode 1777", [] {}, true},
  };
  Service service;
  for (const Case& c : cases) {
    fs::remove_all("/tmp/.X11-unix");
    fs::remove_all("/tmp/victim");
    c.arrange();
    // A stale display 5 whose socket, reached through the link, would be
    // the victim's: root must neither follow nor remove anything there.
    write_file("/tmp/.X5-lock", std::to_string(ended_pid()) + "\n");
    if (fs::is_directory("/tmp/victim")) dead_socket("/tmp/victim/X5");
    const std::string reply = service.call(start_body("sleepy", "v", "vera", ",\"number\":5")).json;
    if (c.starts) {
      EXPECT_EQ(reply, R"({"result":{"number":5}})") << c.name;
      struct stat info {};
      ASSERT_EQ(lstat("/tmp/.X11-unix", &info), 0) << c.name;
      EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.name;
      EXPECT_EQ(info.st_uid, 0u) << c.name;
      EXPECT_EQ(info.st_mode & 07777, 01777u) << c.name;
      EXPECT_FALSE(exists("/tmp/.X5-lock")) << c.name << ": the stale lock went";
      EXPECT_EQ(service.call(R"({"method":"stop","params":{"name":"v"}})").json, R"({"result":0})");
      EXPECT_TRUE(wait_until([&] { return runner_of(service, "v") < 0; })) << c.name;
    } else {
      EXPECT_EQ(reply, error_json(-3, "Unable to spawn session")) << c.name;
      EXPECT_TRUE(exists("/tmp/.X5-lock")) << c.name << ": nothing removed";
      if (fs::is_directory("/tmp/victim")) {
        EXPECT_TRUE(exists("/tmp/victim/X5")) << c.name << ": left untouched";
      }
      EXPECT_NE(service.process().err().find("/tmp/.X11-unix is not a directory of root's"), std::string::npos)
          << c.name;
    }
  }
  fs::remove_all("/tmp/.X11-unix");
  mkdir("/tmp/.X11-unix", 0);
  chmod("/tmp/.X11-unix", 01777);
}

// A program of a session that leaves its process group and ignores SIGTERM,
// so that only the session's cgroup can end it; it says where it is in
// /tmp/escaped-N once its trap is set.
void escaping_definition() {
  write_file("/tmp/.sandbox/escape.sh", R"(setsid /bin/sh -c 'trap "" TERM; echo $$ > /tmp/escaped-'"$1"'.new
mv /tmp/escaped-'"$1"'.new /tmp/escaped-'"$1"'; exec /bin/sleep 1000' &
exec /bin/sleep 1000
)");
  write_file("/etc/dorlane/apps/escaper.conf",
             R"({"title": "E", "binary": "/bin/sh", "params": ["/tmp/.sandbox/escape.sh", "%n"]})");
  write_file("/etc/dorlane/sessions/escaping.conf", R"({"app": "escaper", "apps": ["sleeper"]})");
}

pid_t escaped_process(int display) {
  pid_t pid = -1;
  wait_until([&] {
    pid = std::atoi(read_file("/tmp/escaped-" + std::to_string(display)).c_str());
    return pid > 0;
  });
  return pid;
}

TEST_F(Hardening, AFailedStartKeepsItsDisplayUntilItsProcessesAreGone) {
  if (own_cgroup_directory().empty()) GTEST_SKIP() << "no writable cgroup2 hierarchy";
  create_test_user("wil", 2650);
  escaping_definition();
  // The escaper's program is up, then the "X server" ends without a socket:
  // the runner fails and ends, the escaped process is left to the sweep.
  write_file("/etc/dorlane/apps/no-server.conf", R"({"title": "X", "binary": "/bin/sh", "type": "xorg", "params":
      ["-c", "while [ ! -e /tmp/escaped-%n ]; do sleep 0.05; done; exit 1"]})");
  write_file("/etc/dorlane/sessions/failing.conf", R"({"app": "escaper", "apps": ["no-server"]})");
  Service service;
  ASSERT_EQ(service.call(start_body("failing", "f", "wil", ",\"number\":7")).json,
            error_json(-3, "Unable to spawn session"));
  const pid_t escaped = escaped_process(7);
  ASSERT_GT(escaped, 0);
  // Until the escaped process has been ended, display 7 (and the names of
  // its state and token files) still belongs to the failed session.
  const bool still_ending = process_alive(escaped);
  const std::string meanwhile = service.call(start_body("sleepy", "g", "wil", ",\"number\":7")).json;
  if (still_ending) {
    EXPECT_EQ(meanwhile, error_json(-8, "Invalid session number"));
  }
  ASSERT_TRUE(wait_until([&] { return !process_alive(escaped); }, 20s));
  const std::string cgroup = own_cgroup_directory() + "/session-7";
  ASSERT_TRUE(wait_until([&] { return !exists(cgroup); }, 20s));
  (void)service.call(R"({"method":"stop","params":{"name":"g"}})");
  ASSERT_TRUE(wait_until([&] { return runner_of(service, "g") < 0; }));
  ASSERT_EQ(service.call(start_body("sleepy", "h", "wil", ",\"number\":7")).json, R"({"result":{"number":7}})");
  EXPECT_TRUE(exists("/run/dorlane/sessions/7.json")) << "the new session's state file is its own";
}

TEST_F(Hardening, ShutdownEndsWhatEverySessionLeftBehind) {
  if (own_cgroup_directory().empty()) GTEST_SKIP() << "no writable cgroup2 hierarchy";
  create_test_user("xia", 2660);
  escaping_definition();
  Service service;
  std::vector<pid_t> escaped;
  for (int display = 1; display <= 4; ++display) {
    ASSERT_EQ(service.call(start_body("escaping", "e" + std::to_string(display), "xia")).json,
              R"({"result":{"number":)" + std::to_string(display) + "}}");
    escaped.push_back(escaped_process(display));
    ASSERT_GT(escaped.back(), 0);
  }
  service.process().signal(SIGINT);
  EXPECT_EQ(service.process().wait(60s), 0);
  EXPECT_TRUE(processes_of_user(2660).empty());
  for (const auto& entry : std::filesystem::directory_iterator(own_cgroup_directory())) {
    EXPECT_NE(entry.path().filename().string().rfind("session-", 0), 0u) << "left behind: " << entry.path();
  }
}

TEST_F(Hardening, AFloodOnTheReadinessChannelFailsTheStart) {
  create_test_user("yul", 2670);
  // The X server waits for the test, so that the runner is still waiting
  // for its socket when the flood comes.
  write_file("/etc/dorlane/apps/held-x.conf", R"({"title": "X", "binary": "/bin/sh", "type": "xorg", "params":
      ["-c", "while [ ! -e /tmp/go ]; do sleep 0.05; done; exec /usr/bin/Xvfb :%n -nolisten tcp -noreset"]})");
  write_file("/etc/dorlane/sessions/held.conf", R"({"app": "held-x"})");
  Service service;
  Child start = service.call_async(start_body("held", "r", "yul"));
  pid_t runner = -1;
  ASSERT_TRUE(wait_until([&] { return (runner = runner_of(service, "r")) > 0; }));
  ASSERT_TRUE(wait_until([&] { return wait_for_program(runner, "/proc/self/exe", 0ms); }));
  // The runner's end of the channel, taken as the session's user could take
  // it from a process of its own.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, runner, 0));
  ASSERT_GE(pidfd, 0);
  const int channel = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, 3, 0));
  ASSERT_GE(channel, 0) << strerror(errno);
  const std::string junk(100000, 'x');
  for (size_t sent = 0; sent < junk.size();) {
    const ssize_t wrote = send(channel, junk.data() + sent, junk.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;  // the service has closed its end
    sent += static_cast<size_t>(wrote);
  }
  close(channel);
  close(pidfd);
  write_file("/tmp/go", "");
  ASSERT_TRUE(start.wait(30s));
  EXPECT_EQ(parse_reply(start.out()).json, error_json(-3, "Unable to spawn session"));
  EXPECT_NE(service.process().err().find("the runner wrote something else than its readiness"), std::string::npos);
  EXPECT_TRUE(wait_until([] { return processes_of_user(2670).empty(); }));
}

TEST_F(Hardening, SessionLimitsHoldInsideAndNowhereElse) {
  // uids of their own: the kernel counts a user's processes on the whole
  // host, other tests' sandboxes included.
  create_test_user("lim", 4711);
  create_test_user("other", 4712);
  const std::string forker = python_program("forker", R"(import os, sys, time
made, failure = 0, "none"
for _ in range(20):
    try:
        if os.fork() == 0:
            time.sleep(1000)
            os._exit(0)
        made += 1
    except OSError as e:
        failure = str(e.errno)
        break
with open("/tmp/forker-" + sys.argv[1], "w") as out:
    out.write("%d %s" % (made, failure))
time.sleep(1000)
)");
  one_app_session("forker", "/usr/bin/python3", "\"" + forker + "\", \"%n\"");
  // AddressSanitizer reserves terabytes of address space for its shadow
  // memory: a runner built with it cannot start under any address space
  // limit, so that limit is tested in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
  const bool address_space = false;
#else
  const bool address_space = true;
#endif
  Service service(address_space
                      ? R"({"session_limits": {"processes": 6, "open_files": 64, "address_space_mb": 4096}})"
                      : R"({"session_limits": {"processes": 6, "open_files": 64}})");
  ASSERT_EQ(service.call(start_body("forker", "f", "lim")).json, R"({"result":{"number":1}})");
  ASSERT_TRUE(wait_until([] { return !read_file("/tmp/forker-1").empty(); }));
  std::istringstream result(read_file("/tmp/forker-1"));
  int made = 0;
  std::string failure;
  result >> made >> failure;
  EXPECT_EQ(failure, std::to_string(EAGAIN)) << "fork fails inside the session";
  EXPECT_LT(made, 20);
  EXPECT_LE(processes_of_user(4711).size(), 6u);

  const pid_t app = app_of(runner_of(service, "f"), "/usr/bin/python3");
  ASSERT_GT(app, 0);
  const std::string limits = read_file("/proc/" + std::to_string(app) + "/limits");
  std::vector<std::string> expected = {"Max processes             6                    6",
                                       "Max open files            64                   64"};
  if (address_space) expected.push_back("Max address space         4294967296           4294967296");
  for (const std::string& line : expected) {
    EXPECT_NE(limits.find(line), std::string::npos) << line << "\n" << limits;
  }
  const std::string own = read_file("/proc/" + std::to_string(service.pid()) + "/limits");
  EXPECT_EQ(own.find("Max processes             6 "), std::string::npos) << "the service keeps its own limits";
  EXPECT_EQ(own.find("Max open files            64 "), std::string::npos);
  // The service and other users' sessions go on starting.
  EXPECT_EQ(service.call(start_body("sleepy", "g", "other")).json, R"({"result":{"number":2}})");
  EXPECT_EQ(status_user(service, "g"), "other");
}

// The service holds descriptors for every session: it takes its hard limit
// of open files for itself, and gives its sessions the soft limit it was
// started with.
TEST_F(Hardening, TheServiceRaisesItsOwnOpenFileLimitOnly) {
  create_test_user("files", 4721);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_max, 1024u) << "a hard limit above 1024 to raise to";
  limit.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  Service service;
  ASSERT_EQ(service.call(start_body("sleepy", "s", "files")).json, R"({"result":{"number":1}})");
  const auto soft_limit = [](pid_t pid) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("Max open files", 0) == 0) return line.substr(26, 20);
    }
    return std::string();
  };
  const std::string hard = std::to_string(limit.rlim_max);
  EXPECT_EQ(soft_limit(service.pid()), hard + std::string(20 - hard.size(), ' '));
  const pid_t app = app_of(runner_of(service, "s"), "/bin/sleep");
  ASSERT_GT(app, 0);
  EXPECT_EQ(soft_limit(app), "1024                ");
}

}  // namespace
}  // namespace dorlane::testing

namespace dorlane::testing {
namespace {

// The picture program runs as the session's user, who may make it anything
// (a debugger on their own process will do): one that leaves a process
// holding its output, and one that writes a picture far larger than asked.
// Neither holds a call past its deadline or grows the service by more
// than a picture's bound; what they leave is ended with the call; a person
// has only a few pictures in flight, and is told so at once beyond them.
TEST_F(Hardening, APictureProgramCannotHoldTheService) {
  create_test_user("yan", 2680);
  const std::string program = "/tmp/.sandbox/bin/dorlane-screenshot";
  const auto picture_program = [&program](const std::string& body) {
    fs::remove(program);
    write_file(program,
               "#!/usr/bin/python3\nimport os, struct, sys, time\n"
               "def png(width, height):\n"
               "    return b'\\x89PNG\\r\\n\\x1a\\n' + struct.pack('>I', 13) + b'IHDR' + struct.pack('>II', width, height)\n" +
                   body,
               0755);
  };
  Service service(R"({"identity": "remote_user"})", ServiceOptions{.socket_group = "www-data"});
  ASSERT_EQ(service.call_as("yan", call_body("start", R"({"app":"sleepy","name":"desk"})")).json,
            R"({"result":{"number":1}})");
  const std::string picture = call_body("screenshot", R"({"name":"desk","width":320})");
  const std::string failed = error_json(-3, "Unable to spawn session");

  // A holder of the pipe: the call ends at its deadline, and so does the holder.
  picture_program("if os.fork() == 0:\n    os.execv('/bin/sleep', ['sleep', '1000'])\n"
                  "sys.stdout.buffer.write(png(320, 200))\n");
  EXPECT_EQ(service.call_as("yan", picture, 60s).json, failed);
  EXPECT_TRUE(wait_until([] { return processes_named("sleep").size() == 1; }, 20s))
      << "only the session's own sleep is left";

  // A "picture" of 2147483647 pixels a side, 20 MB of it: cut at the bound.
  picture_program("sys.stdout.buffer.write(png(2147483647, 2147483647) + bytes(20 << 20))\n");
  EXPECT_EQ(service.call_as("yan", picture, 60s).json, failed);
  EXPECT_NE(service.process().err().find("larger than a picture of its width"), std::string::npos)
      << service.process().err();
  // One of the asked width but no picture of it: refused all the same.
  picture_program("sys.stdout.buffer.write(png(4000, 200))\n");
  EXPECT_EQ(service.call_as("yan", picture, 60s).json, failed);

  // Three in flight at once; the fourth is told at once.
  picture_program("time.sleep(1000)\n");
  std::vector<Child> slow;
  for (int i = 0; i < 3; ++i) slow.push_back(service.call_as_async("yan", picture));
  ASSERT_TRUE(wait_until([] { return processes_of_user(2680).size() == 2 + 3; }, 20s));
  EXPECT_EQ(service.call_as("yan", picture).json, error_json(-10, "Busy"));
  EXPECT_EQ(service.call_as("yan", call_body("desktops", "{}")).json.find("\"error\""), std::string::npos);
  for (Child& call : slow) {
    ASSERT_TRUE(call.wait(60s).has_value());
    EXPECT_EQ(parse_reply(call.out()).json, failed);
  }
  EXPECT_TRUE(wait_until([] { return processes_of_user(2680).size() == 2; }, 20s));
  picture_program("sys.stdout.buffer.write(png(320, 200))\n");
  EXPECT_EQ(service.call_as("yan", picture, 60s).json.find("-10"), std::string::npos) << "free again";
  // Nothing of the calls is left among the service's cgroups.
  if (!own_cgroup_directory().empty()) {
    EXPECT_TRUE(wait_until([] {
      for (const auto& entry : fs::directory_iterator(own_cgroup_directory())) {
        if (entry.path().filename().string().rfind("call-", 0) == 0) return false;
      }
      return true;
    }));
  }
}

}  // namespace
}  // namespace dorlane::testing
