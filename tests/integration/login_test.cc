// Every desktop is a login of its host: the account stack of PAM service
// "dorlane" asked before it starts, its session opened before any of its
// programs runs and closed once however it ends, the account's groups and a
// login's environment in every program.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/service.h"

namespace dorlane::testing {
namespace {

constexpr int kAnn = 3401;
const std::string kLoginLog = "/tmp/.sandbox/logins";

// The test's stack: Debian's common files (pam_unix) as the shipped file
// has them, with a pam_exec line recording every open and close and
// pam_env reading /etc/environment. `account` and `session_extra` change
// what a case needs.
void write_pam_file(const std::string& account = "@include common-account",
                    const std::string& session_extra = "") {
  write_file("/etc/dorlane-test-record",
             "#!/bin/sh\necho \"$PAM_TYPE $PAM_USER $PAM_TTY\" >> " + kLoginLog + "\n", 0755);
  write_file("/etc/pam.d/dorlane", account + "\n" + session_extra +
                                       "\nsession optional pam_exec.so /etc/dorlane-test-record\n"
                                       "session required pam_env.so readenv=1 user_readenv=0\n"
                                       "@include common-session\n");
}

// The recorded lines for display `number`: "open_session USER :N" and the like.
std::vector<std::string> logins_of(int number) {
  std::vector<std::string> lines;
  std::istringstream in(exists(kLoginLog) ? read_file(kLoginLog) : "");
  const std::string suffix = " :" + std::to_string(number);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

int started_number(const std::string& json) {
  const std::string prefix = R"({"result":{"number":)";
  return json.rfind(prefix, 0) == 0 ? std::atoi(json.c_str() + prefix.size()) : -1;
}

pid_t runner_of(Service& service, const std::string& name) {
  const std::string json = service.call(call_body("status", R"({"name":")" + name + "\"}")).json;
  const size_t at = json.find("\"pid\":");
  return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + 6);
}

// The first program of the runner once it runs `binary`.
pid_t program_of(pid_t runner, const std::string& binary) {
  pid_t found = -1;
  wait_until([&] {
    for (const pid_t child : proc_children(runner)) {
      if (wait_for_program(child, binary, 0ms)) {
        found = child;
        return true;
      }
    }
    return false;
  });
  return found;
}

// The keepers of logins: root processes of the service's making, other
// than the service itself (`service`, 0 when none runs).
std::vector<pid_t> keepers(pid_t service) {
  std::vector<pid_t> found;
  for (const pid_t pid : processes_named("dorlane")) {
    if (pid != service && proc_status_field(pid, "Uid").rfind("0\t", 0) == 0) found.push_back(pid);
  }
  return found;
}

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_definitions();
    ASSERT_EQ(run({"/usr/sbin/useradd", "-m", "-s", "/bin/bash", "-u", std::to_string(kAnn), "-U", "ann"}).status, 0);
    write_pam_file();
  }
};

TEST_F(Login, ProgramsHaveTheAccountsGroupsAndALoginsEnvironment) {
  ASSERT_EQ(run({"/usr/sbin/groupadd", "-g", "3450", "desk-admins"}).status, 0);
  ASSERT_EQ(run({"/usr/sbin/groupadd", "-g", "3451", "others"}).status, 0);
  ASSERT_EQ(run({"/usr/sbin/usermod", "-a", "-G", "desk-admins", "ann"}).status, 0);
  write_file("/etc/environment", "LANG=C.UTF-8\nSITE_WIDE=from-pam-env\n");
  // The definition's own entries win over the login's.
  write_file("/etc/dorlane/sessions/login.conf", R"({"app": "shown", "envs": ["LANG=de_DE.UTF-8"]})");
  write_file("/etc/dorlane/apps/shown.conf", R"({"title": "S", "binary": "/bin/sleep", "params": ["1000"]})");
  Service service;
  const int number = started_number(service.call(start_body("login", "g", "ann")).json);
  ASSERT_GT(number, 0);
  const pid_t runner = runner_of(service, "g");
  const pid_t program = program_of(runner, "/bin/sleep");
  ASSERT_GT(program, 0);

  EXPECT_EQ(proc_status_field(program, "Groups"), std::to_string(kAnn) + " 3450 ") << "hers, and no other";
  EXPECT_EQ(proc_status_field(program, "Uid"), "3401\t3401\t3401\t3401");
  std::vector<std::string> environment = proc_strings(program, "environ");
  std::sort(environment.begin(), environment.end());
  for (const char* entry : {"USER=ann", "LOGNAME=ann", "HOME=/home/ann", "SHELL=/bin/bash", "SITE_WIDE=from-pam-env",
                            "LANG=de_DE.UTF-8"}) {
    EXPECT_TRUE(std::binary_search(environment.begin(), environment.end(), std::string(entry))) << entry;
  }
  EXPECT_EQ(std::count_if(environment.begin(), environment.end(),
                          [](const std::string& entry) { return entry.starts_with("LANG="); }),
            1);
  EXPECT_EQ(logins_of(number), std::vector<std::string>{"open_session ann :" + std::to_string(number)});
  // The keeper of the login is root, and in the desktop's cgroup: out of
  // her reach (no signal of hers reaches it) and swept with the desktop.
  const std::vector<pid_t> holding = keepers(service.pid());
  ASSERT_EQ(holding.size(), 1u);
  EXPECT_EQ(read_file("/proc/" + std::to_string(holding[0]) + "/cgroup"),
            read_file("/proc/" + std::to_string(runner) + "/cgroup"));
  const RunResult signal = run({"/usr/bin/setpriv", "--reuid=3401", "--regid=3401", "--clear-groups", "/bin/kill", "-TERM",
                                std::to_string(holding[0])});
  EXPECT_NE(signal.status, 0) << "she cannot signal it";

  ASSERT_EQ(service.call(call_body("stop", R"({"name":"g"})")).status, 200);
  EXPECT_TRUE(wait_until([&] { return logins_of(number).size() == 2; }, 30s));
  EXPECT_EQ(logins_of(number).back(), "close_session ann :" + std::to_string(number));
}

// However a desktop ends, its login is closed once, and nothing of it stays.
TEST_F(Login, EveryEndClosesTheLoginOnce) {
  write_file("/etc/dorlane/sessions/brief.conf", R"({"app": "brief"})");
  write_file("/etc/dorlane/apps/brief.conf", R"({"title": "B", "binary": "/bin/sleep", "params": ["2"]})");
  struct Case {
    const char* name;
    const char* definition;
    void (*end)(std::unique_ptr<Service>& service, const std::string& name);
  };
  const std::vector<Case> cases = {
      {"stopped", "sleepy",
       [](std::unique_ptr<Service>& service, const std::string& name) {
         EXPECT_EQ(service->call(call_body("stop", R"({"name":")" + name + "\"}")).status, 200);
       }},
      {"its programs ended", "brief", [](std::unique_ptr<Service>&, const std::string&) {}},
      {"the kill-all", "sleepy",
       [](std::unique_ptr<Service>& service, const std::string&) {
         service->process().signal(SIGINT);
         EXPECT_EQ(service->process().wait(30s), 0);
         service.reset();
       }},
      {"stopped after the service was restarted and adopted it", "sleepy",
       [](std::unique_ptr<Service>& service, const std::string& name) {
         service->crash();
         service = std::make_unique<Service>();
         EXPECT_EQ(service->call(call_body("stop", R"({"name":")" + name + "\"}")).status, 200);
       }},
      {"its programs ended after the service was restarted", "brief",
       [](std::unique_ptr<Service>& service, const std::string&) {
         service->crash();
         service = std::make_unique<Service>();
       }},
  };
  for (const Case& c : cases) {
    auto service = std::make_unique<Service>();
    const std::string name = "e" + std::to_string(&c - cases.data());
    const int number = started_number(service->call(start_body(c.definition, name, "ann")).json);
    ASSERT_GT(number, 0) << c.name;
    c.end(service, name);
    EXPECT_TRUE(wait_until([&] { return logins_of(number).size() >= 2; }, 30s)) << c.name;
    EXPECT_TRUE(wait_until([&] { return processes_of_user(kAnn).empty() && keepers(service ? service->pid() : 0).empty(); }, 30s)) << c.name;
    const std::string open = "open_session ann :" + std::to_string(number);
    const std::string close = "close_session ann :" + std::to_string(number);
    EXPECT_EQ(logins_of(number), (std::vector<std::string>{open, close})) << c.name;
    std::filesystem::remove(kLoginLog);
  }
}

// The account stack refuses, or there is no home: the start fails in words
// and leaves nothing (no login, no program, no keeper, no display taken).
TEST_F(Login, RefusalsLeaveNothing) {
  ASSERT_EQ(run({"/usr/sbin/useradd", "-M", "-s", "/bin/bash", "-u", "3402", "-U", "nohome"}).status, 0);
  struct Case {
    const char* name;
    const char* account;  // the account stack
    const char* config;
    const char* user;
    std::string reply;
    const char* logged;  // in the service's log
  };
  const std::string person = R"({"identity": "remote_user"})";
  const std::vector<Case> cases = {
      {"the account stack refuses", "account required pam_deny.so", "{}", "ann", error_json(-16, "Login refused"),
       "the host's account rules refuse user ann a login"},
      {"a person without a home", "@include common-account", R"({"identity": "remote_user"})", "nohome",
       error_json(-15, "No home directory"), "the home directory /home/nohome of user nohome does not exist"},
  };
  for (const Case& c : cases) {
    write_pam_file(c.account);
    Service service(c.config, ServiceOptions{.socket_group = "www-data"});
    const std::string body = start_body("sleepy", "r", c.user);
    const Reply reply = std::string(c.config) == "{}"
                            ? service.call(body)
                            : service.call_as(c.user, call_body("start", R"({"app":"sleepy","name":"r"})"));
    EXPECT_EQ(reply.json, c.reply) << c.name;
    EXPECT_TRUE(wait_until([&] { return keepers(service.pid()).empty(); })) << c.name;
    EXPECT_TRUE(processes_of_user(kAnn).empty() && processes_of_user(3402).empty()) << c.name;
    EXPECT_EQ(service.call(call_body("list", "{}")).json, R"({"result":[]})") << c.name;
    // Its display (the first, 1) is free again.
    write_pam_file();
    EXPECT_EQ(started_number(service.call(start_body("sleepy", "next", "ann", R"(,"number":1)")).json), 1) << c.name;
    EXPECT_EQ(service.call(call_body("stop", R"({"name":"next"})")).status, 200);
    service.process().signal(SIGTERM);
    (void)service.process().wait(30s);
    EXPECT_NE(service.process().err().find(c.logged), std::string::npos) << c.name << "\n" << service.process().err();
  }
}

// pam_mkhomedir, when the site enables it, makes a missing home before the
// desktop's programs run: they start in it.
TEST_F(Login, TheSessionMayMakeTheHome) {
  ASSERT_EQ(run({"/usr/sbin/useradd", "-M", "-s", "/bin/bash", "-u", "3402", "-U", "nohome"}).status, 0);
  write_pam_file("@include common-account", "session required pam_mkhomedir.so skel=/etc/skel umask=0077");
  Service service(R"({"identity": "remote_user"})", ServiceOptions{.socket_group = "www-data"});
  const Reply reply = service.call_as("nohome", call_body("start", R"({"app":"sleepy","name":"m"})"));
  ASSERT_EQ(started_number(reply.json), 1) << reply.json;
  struct stat home {};
  ASSERT_EQ(stat("/home/nohome", &home), 0);
  EXPECT_EQ(home.st_uid, 3402u);
  EXPECT_EQ(home.st_mode & 0777, 0700u);
  const pid_t program = program_of(runner_of(service, "nohome/m"), "/bin/sleep");
  ASSERT_GT(program, 0);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(program) + "/cwd").string(), "/home/nohome");
}

}  // namespace
}  // namespace dorlane::testing
