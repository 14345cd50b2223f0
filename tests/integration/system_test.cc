// The Debian package as an administrator meets it: installed with apt on a
// Debian 12 system booted with systemd, set up as the README says, used
// from a browser, reloaded, upgraded, restarted by its watchdog, stopped
// and purged, with every desktop's fate checked on the way.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/booted.h"
#include "support/browser.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace dorlane::testing {
namespace {

namespace fs = std::filesystem;

// The root file system the test command keeps (tests/system/rootfs.sh).
const std::string kRoot = "/var/cache/dorlane-tests/bookworm";
const std::string kWork = "/tmp/.sandbox/system";
const std::string kSite = std::string("http://") + BootedSystem::kAddress;

// A call as alice, through the installed lighttpd, as the page makes it.
std::string call(const std::string& body) {
  return run({"/usr/bin/curl", "-s", "--max-time", "60", "-u", "alice:alice-secret", "-H",
              "Content-Type: application/json", "--data-binary", body, kSite + "/dorlane"},
             SpawnOptions{.env = {"PATH=/usr/bin:/bin"}}, 90s)
      .out;
}

// The package of this build, as version `version`, in `directory`.
std::string package(const std::string& version, const std::string& directory) {
  const RunResult made = run({"/usr/bin/cpack", "--config", host_path(DORLANE_BUILD_DIR "/CPackConfig.cmake"), "-G",
                              "DEB", "-R", version, "-B", directory},
                             SpawnOptions{.env = {"PATH=/usr/bin:/bin"}}, 300s);
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() == ".deb") return entry.path().string();
  }
  ADD_FAILURE() << "no package: " << made.out << made.err;
  return "";
}

TEST(System, InstalledReloadedUpgradedAndPurgedUnderSystemd) {
  if (!fs::exists(kRoot + "/.dorlane-rootfs")) GTEST_SKIP() << "no root file system: tests/system/rootfs.sh makes it";
  fs::create_directories(kWork + "/debs");
  const std::string first = package("0.1.0", kWork + "/debs/first");
  const std::string newer = package("0.1.1", kWork + "/debs/newer");
  ASSERT_FALSE(first.empty() || newer.empty());
  const std::string out = host_path(DORLANE_TEST_OUTPUT) + "/system";
  fs::create_directories(out);
  BootedSystem system(kRoot, kWork);
  const auto inside = [&system](const std::string& command) { return system.sh(command); };
  const auto ok = [&system](const std::string& command) { return system.run({"/bin/sh", "-c", command}).status == 0; };

  // Installed with apt, as the README says; nothing to fetch: the system
  // has no network but its link to the test.
  const RunResult installed =
      system.run({"apt-get", "install", "-y", "/work/debs/first/" + fs::path(first).filename().string()}, 300s);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_EQ(inside("systemctl is-enabled dorlane.socket dorlane-viewer.socket dorlane-agent.socket | tr '\\n' ' '"),
            "enabled enabled disabled ");
  EXPECT_EQ(inside("systemctl is-active dorlane.socket dorlane-viewer.socket | tr '\\n' ' '"), "active active ");
  EXPECT_EQ(inside("systemctl is-active dorlane.service"), "inactive") << "started by its first call";
  // A person: the first account adduser makes (uid 1000), a login for the
  // web server, the snippet enabled.
  ASSERT_TRUE(ok("adduser --disabled-password --gecos '' alice"));
  EXPECT_EQ(inside("id -u alice"), "1000");
  const std::string hash = run({"/usr/bin/openssl", "passwd", "-6", "alice-secret"}).out;
  ASSERT_TRUE(ok("printf 'alice:%s' '" + hash + "' > /etc/dorlane/web-passwords && "
                 "chown root:www-data /etc/dorlane/web-passwords && chmod 0640 /etc/dorlane/web-passwords"));
  ASSERT_TRUE(ok("lighty-enable-mod dorlane && systemctl reload lighttpd"));

  // The first call starts the service through its socket; systemd knows it
  // ready, with its status line.
  EXPECT_EQ(call(R"({"method":"desktops"})").rfind(R"({"result":{"person":"alice")", 0), 0u);
  EXPECT_EQ(inside("systemctl show -p ActiveState -p SubState -p StatusText dorlane.service | sort | tr '\\n' ' '"),
            "ActiveState=active StatusText=0 sessions SubState=running ");

  // A desktop used in chromium through the installed snippet and bridge.
  {
    PageBrowser browser(out);
    ASSERT_DONE(browser.login("alice", "alice-secret"));
    ASSERT_DONE(browser.open(kSite + "/desktops/"));
    ASSERT_DONE(browser.wait_for("Logged in as alice"));
    ASSERT_DONE(browser.click("Start", "Desktop in the browser"));
    ASSERT_DONE(browser.wait_for("Connected", 90));
    ASSERT_DONE(browser.command(R"({"do":"point","x":200,"y":150,"click":true})"));
    ASSERT_DONE(browser.type("cd\ntouch typed-in-the-booted-system\n"));
    EXPECT_TRUE(wait_until([&] { return inside("stat -c %U /home/alice/typed-in-the-booted-system") == "alice"; }, 30s));
    ASSERT_DONE(browser.screenshot(out + "/desktop.png"));
  }
  const std::string server = inside("pgrep -x Xvnc");
  const std::string service = inside("systemctl show -p MainPID --value dorlane.service");
  ASSERT_FALSE(server.empty());
  // The desktop is a login of the host: a logind session of alice's, of
  // type x11, with her runtime directory and bus, and every process of the
  // desktop in its scope, none in the service's unit.
  const std::string login = inside("loginctl list-sessions --no-legend | awk '$3 == \"alice\" {print $1}'");
  ASSERT_FALSE(login.empty()) << inside("loginctl list-sessions");
  EXPECT_EQ(inside("loginctl show-session " + login + " -p Type -p Class -p Active | sort | tr '\\n' ' '"),
            "Active=yes Class=user Type=x11 ");
  EXPECT_TRUE(ok("test -d /run/user/1000 && test -S /run/user/1000/bus"));
  const std::string scope = "0::/user.slice/user-1000.slice/session-" + login + ".scope";
  EXPECT_EQ(inside("grep '^0::' /proc/" + server + "/cgroup"), scope);
  EXPECT_EQ(inside("for p in $(pgrep -u alice -x 'Xvnc|twm|xterm|exe|sh'); do grep '^0::' /proc/$p/cgroup; done | "
                   "sort -u"),
            scope);
  EXPECT_EQ(inside("tr '\\0' '\\n' < /proc/$(pgrep -x xterm)/environ | "
                   "grep -E '^(USER|XDG_RUNTIME_DIR|XDG_SESSION_TYPE)=' | sort | tr '\\n' ' '"),
            "USER=alice XDG_RUNTIME_DIR=/run/user/1000 XDG_SESSION_TYPE=x11 ");
  EXPECT_EQ(inside("systemd-cgls --no-pager -u dorlane.service | grep -c -e Xvnc -e xterm || true"), "0");
  // The status line follows within its tick.
  EXPECT_TRUE(wait_until([&] { return inside("systemctl show -p StatusText --value dorlane.service") == "1 session"; },
                         30s));

  // A reload keeps the desktop and puts a changed configuration in force.
  ASSERT_TRUE(ok(R"(sed -i 's/"debug": false,/"debug": false, "session_limits": {"open_files": 300},/' )"
                 "/etc/dorlane/dorlane.conf"));
  ASSERT_TRUE(ok("systemctl reload dorlane"));
  EXPECT_EQ(inside("systemctl show -p MainPID --value dorlane.service"), service);
  EXPECT_EQ(inside("pgrep -x Xvnc"), server) << "the same X server";
  const std::string second = call(R"({"method":"start","params":{"app":"xvnc-desktop","name":"second"}})");
  ASSERT_EQ(second.rfind(R"({"result":{"number":)", 0), 0u) << second;
  const std::string status = call(R"({"method":"status","params":{"name":"second"}})");
  const std::string runner = status.substr(status.find("\"pid\":") + 6, status.find('}') - status.find("\"pid\":") - 6);
  EXPECT_NE(inside("grep 'Max open files' /proc/" + runner + "/limits"), "") << status;
  EXPECT_NE(inside("grep 'Max open files' /proc/" + runner + "/limits").find(" 300 "), std::string::npos);
  // A configuration that does not load fails the reload, the reason in the
  // journal; the service runs on as it was.
  ASSERT_TRUE(ok("cp /etc/dorlane/dorlane.conf /root/dorlane.conf && echo '{oops' > /etc/dorlane/dorlane.conf"));
  EXPECT_FALSE(ok("systemctl reload dorlane"));
  EXPECT_TRUE(ok("journalctl -u dorlane | grep -q 'Error parsing configuration file'"));
  EXPECT_EQ(inside("systemctl is-active dorlane.service"), "active");
  EXPECT_EQ(inside("pgrep -x Xvnc | wc -l"), "2");
  ASSERT_TRUE(ok("cp /root/dorlane.conf /etc/dorlane/dorlane.conf"));

  // An upgrade runs the new program in the same process: no desktop ends.
  const RunResult upgraded =
      system.run({"apt-get", "install", "-y", "/work/debs/newer/" + fs::path(newer).filename().string()}, 300s);
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
  EXPECT_EQ(inside("dpkg-query -W -f '${Version}' dorlane"), "0.1.1");
  EXPECT_EQ(inside("systemctl show -p MainPID --value dorlane.service"), service);
  EXPECT_EQ(inside("readlink /proc/" + service + "/exe"), "/usr/sbin/dorlane") << "not the deleted one";
  EXPECT_EQ(inside("pgrep -x Xvnc | sort | head -1"), server);
  EXPECT_EQ(inside("pgrep -x Xvnc | wc -l"), "2");

  // The watchdog restarts a service whose loop stops turning: the desktops
  // live on, taken up by the next one with their titles.
  ASSERT_TRUE(ok("kill -STOP " + service));
  EXPECT_TRUE(wait_until([&] {
    const std::string now = inside("systemctl show -p MainPID --value dorlane.service");
    return !now.empty() && now != "0" && now != service;
  }, 120s)) << inside("journalctl -u dorlane --no-pager | tail -20");
  EXPECT_TRUE(wait_until([&] { return inside("systemctl is-active dorlane.service") == "active"; }, 30s));
  EXPECT_EQ(inside("pgrep -x Xvnc | wc -l"), "2");
  const std::string listed = call(R"({"method":"desktops"})");
  EXPECT_NE(listed.find(R"("name":"second","app":"xvnc-desktop","title":"Desktop in the browser")"), std::string::npos)
      << listed;

  // Killing every process of the unit (systemctl kill's default) ends the
  // service alone: its desktops live in their logins' scopes, and the next
  // service, started by the next call, adopts them.
  const std::string before_kill = inside("systemctl show -p MainPID --value dorlane.service");
  ASSERT_TRUE(ok("systemctl kill -s KILL dorlane.service"));
  EXPECT_TRUE(wait_until([&] { return inside("systemctl show -p MainPID --value dorlane.service") != before_kill; }, 30s));
  EXPECT_EQ(inside("pgrep -x Xvnc | wc -l"), "2");
  const std::string adopted = call(R"({"method":"desktops"})");
  EXPECT_NE(adopted.find(R"("name":"second","app":"xvnc-desktop")"), std::string::npos) << adopted;
  EXPECT_EQ(inside("loginctl list-sessions --no-legend | awk '$3 == \"alice\"' | wc -l"), "2");

  // The orderly stop ends every desktop and leaves nothing behind: each
  // login is closed, its scope gone.
  ASSERT_TRUE(ok("systemctl stop dorlane.service"));
  // Her user manager (systemd --user) ends a little after her last login.
  EXPECT_TRUE(wait_until([&] { return inside("pgrep -u alice | wc -l") == "0"; }, 60s))
      << inside("ps -u alice -o pid,cmd");
  EXPECT_EQ(inside("find /tmp/.X11-unix /run/dorlane/sessions -mindepth 1 | wc -l"), "0");
  EXPECT_EQ(inside("ls -a /tmp | grep -c '^.X.*-lock' || true"), "0");
  EXPECT_EQ(inside("ls -a /home/alice | grep -c dorlane || true"), "0");
  EXPECT_EQ(inside("find /sys/fs/cgroup/system.slice -name 'session-*' -o -name 'call-*' | wc -l"), "0");
  EXPECT_TRUE(wait_until([&] { return inside("loginctl list-sessions --no-legend | grep -c alice || true") == "0"; },
                         30s))
      << inside("loginctl list-sessions");
  EXPECT_EQ(inside("find /sys/fs/cgroup/user.slice -name 'session-*.scope' | wc -l"), "0");

  // Purged: the web server serves on, and nothing of the package is left
  // but the administrator's own file.
  ASSERT_TRUE(system.run({"apt-get", "purge", "-y", "dorlane"}, 300s).status == 0);
  EXPECT_EQ(inside("systemctl is-active lighttpd"), "active");
  EXPECT_TRUE(ok("systemctl reload lighttpd && systemctl is-active lighttpd"));
  EXPECT_EQ(run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", kSite + "/"}).out, "200");
  EXPECT_EQ(inside("ls /etc/lighttpd/conf-enabled | grep -c dorlane || true"), "0");
  EXPECT_EQ(inside("ls -d /usr/share/dorlane /var/log/dorlane /var/lib/dorlane /run/dorlane /usr/sbin/dorlane* "
                   "2>/dev/null | wc -l"),
            "0");
  EXPECT_EQ(inside("find /etc/dorlane -type f"), "/etc/dorlane/web-passwords");
  EXPECT_EQ(inside("systemctl list-units --all --no-legend 'dorlane*' | wc -l"), "0")
      << inside("systemctl list-units --all 'dorlane*'");
}

}  // namespace
}  // namespace dorlane::testing
