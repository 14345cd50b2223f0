// The whole chain with the shipped examples: curl, lighttpd, dorlane, the
// session runner, an X server behind a per-session cookie, twm and xterm.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "integration/examples.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/service.h"
#include "support/web.h"

namespace dorlane::testing {
namespace {

namespace fs = std::filesystem;

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override { install_example_definitions(); }

  // `command` against display :`display`, as `uid` (root: -1), presenting
  // the cookie in `xauthority` when one is given: the examples' displays
  // admit only their user's cookie, root included.
  static std::string x_query(int display, const std::vector<std::string>& command, int uid = -1,
                             const std::string& xauthority = "") {
    SpawnOptions options{.env = {"DISPLAY=:" + std::to_string(display)}, .stdin_path = "/dev/null", .uid = uid,
                         .gid = uid};
    if (!xauthority.empty()) options.env.push_back("XAUTHORITY=" + xauthority);
    // Bounded per query: a window manager that grabs the server as it starts
    // holds queries back meanwhile.
    const RunResult result = run(command, options, 5s);
    return result.status == 0 ? result.out : std::string();
  }

  static bool window_shown(int display, const std::string& title, const std::string& xauthority) {
    return wait_until(
        [&] {
          return x_query(display, {"/usr/bin/xwininfo", "-root", "-tree"}, -1, xauthority).find(title) !=
                 std::string::npos;
        },
        90s);
  }
};

TEST_F(Desktop, ExampleDesktopForANewUser) {
  const std::string config = read_file("/etc/dorlane/dorlane.conf");
  write_file("/etc/dorlane/dorlane.conf", config.substr(0, config.find("false")) + "true" +
                                              config.substr(config.find("false") + 5));
  Service service(read_file("/etc/dorlane/dorlane.conf"));
  WebServer web;
  ASSERT_EQ(curl("POST", R"({"method":"start","id":1,"params":{"app":"xvfb-desktop","name":"demo","user":"demo","uid":1500}})")
                .body,
            R"({"result":{"number":1},"id":1})");
  const std::string xauthority = "/home/demo/.Xauthority";
  ASSERT_TRUE(window_shown(1, "Desktop :1", xauthority)) << "the terminal window appears";

  const std::string output = host_path(DORLANE_TEST_OUTPUT);
  fs::create_directories(output);
  const std::string shot = output + "/desktop.png";
  // An all-black screen compresses to a few hundred bytes; wait until the
  // terminal has been drawn.
  EXPECT_TRUE(wait_until([&] {
    return run({"/usr/bin/import", "-display", ":1", "-window", "root", shot},
               SpawnOptions{.env = {"XAUTHORITY=" + xauthority}})
                   .status == 0 &&
           fs::file_size(shot) > 1000;
  }));

  // The cookie is readable by the session's user alone; other users are refused.
  struct stat cookie {};
  ASSERT_EQ(stat("/home/demo/.Xauthority", &cookie), 0);
  EXPECT_EQ(cookie.st_uid, 1500u);
  EXPECT_EQ(cookie.st_mode & 077, 0u);
  create_test_user("other", 1600);
  EXPECT_EQ(x_query(1, {"/usr/bin/xdpyinfo"}, 1600), "") << "another local user cannot open the display";
  EXPECT_EQ(x_query(1, {"/usr/bin/xdpyinfo"}), "") << "nor can root without the cookie";

  const HttpResult status = curl("POST", R"({"method":"status","params":{"name":"demo"}})");
  EXPECT_EQ(status.body.rfind(R"({"result":{"user":"demo","port":5901,"number":1,"pid":)", 0), 0u) << status.body;

  EXPECT_EQ(curl("POST", R"({"method":"stop","params":{"name":"demo"}})").body, R"({"result":0})");
  EXPECT_TRUE(wait_until([] { return processes_of_user(1500).empty(); }));
  EXPECT_FALSE(exists("/tmp/.X1-lock"));
  EXPECT_FALSE(exists("/tmp/.X11-unix/X1"));
}

// A desktop left alone ends by itself: the example's Xvnc ends after a time
// without any viewer (and after a time without input), and with it the
// whole session. Here with a limit of 2 s instead of the example's hour.
TEST_F(Desktop, ADesktopNobodyViewsEndsByItself) {
  const std::string app = "/etc/dorlane/apps/xvnc.conf";
  std::string definition = read_file(app);
  const size_t limit = definition.find("\"3600\"");
  ASSERT_NE(limit, std::string::npos) << definition;
  definition.replace(limit, 6, "\"2\"");
  write_file(app, definition);
  create_user_with_home("una", 1900);
  Service service;
  ASSERT_EQ(service.call(start_body("xvnc-desktop", "left", "una")).json, R"({"result":{"number":1}})");
  EXPECT_TRUE(wait_until(
      [&] {
        return service.call(R"({"method":"status","params":{"name":"left"}})").json ==
               error_json(-5, "Session does not exists");
      },
      60s))
      << "the session left the registry";
  EXPECT_TRUE(wait_until([] { return processes_of_user(1900).empty(); }));
  EXPECT_FALSE(exists("/tmp/.X1-lock"));
  EXPECT_FALSE(exists("/tmp/.X11-unix/X1"));
  EXPECT_FALSE(exists("/home/una/.dorlane-vnc-1"));
  EXPECT_TRUE(wait_until([] { return !exists("/run/dorlane/sessions/1.json"); }));
  EXPECT_NE(service.process().err().find("session left: ended"), std::string::npos) << service.process().err();
}

TEST_F(Desktop, ResizeAndShutdown) {
  create_user_with_home("vic", 1700);
  create_user_with_home("wes", 1800);
  Service service;
  WebServer web;
  ASSERT_EQ(curl("POST", R"({"method":"start","params":{"app":"xvnc-desktop","name":"v","user":"vic"}})").body,
            R"({"result":{"number":1}})");
  ASSERT_EQ(curl("POST", R"({"method":"start","params":{"app":"xvfb-desktop","name":"w","user":"wes"}})").body,
            R"({"result":{"number":2}})");
  ASSERT_TRUE(window_shown(1, "Desktop :1", "/home/vic/.Xauthority"));
  ASSERT_TRUE(window_shown(2, "Desktop :2", "/home/wes/.Xauthority"));
  EXPECT_EQ(screen_size(1, "/home/vic/.Xauthority"), "1280x800");

  // The Xvnc desktop serves its screen on a Unix socket in its user's private
  // home, mode 0600: the user (and root) get the RFB greeting, another local
  // user is refused, and no TCP port listens for it.
  const std::string vnc = "/home/vic/.dorlane-vnc-1";
  struct stat info {};
  ASSERT_EQ(lstat(vnc.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, 1700u);
  const auto greeting = [&vnc](int uid) {
    return run({"/usr/bin/setpriv", "--reuid", std::to_string(uid), "--regid", std::to_string(uid), "--clear-groups",
                "/usr/bin/timeout", "20", "/usr/bin/socat", "-T", "5", "-u", "UNIX-CONNECT:" + vnc, "STDOUT"},
               SpawnOptions{.env = {"PATH=/usr/bin:/bin"}}, 30s);
  };
  for (int uid : {0, 1700}) {
    EXPECT_EQ(greeting(uid).out.substr(0, 12), "RFB 003.008\n") << uid;
  }
  const RunResult stranger = greeting(1800);
  EXPECT_EQ(stranger.out, "") << "another user reads nothing";
  EXPECT_NE(stranger.err.find("Permission denied"), std::string::npos) << stranger.err;
  for (const int port : listening_tcp_ports()) EXPECT_EQ(port, 8080) << "only lighttpd listens";
  EXPECT_EQ(curl("POST", R"({"method":"setsize","params":{"name":"v","width":1600,"height":1000}})").body,
            R"({"result":0})");
  EXPECT_EQ(screen_size(1, "/home/vic/.Xauthority"), "1600x1000");

  service.process().signal(SIGINT);
  EXPECT_EQ(service.process().wait(30s), 0);
  EXPECT_TRUE(wait_until([] { return processes_of_user(1700).empty() && processes_of_user(1800).empty(); }));
  for (const char* lock : {"/tmp/.X1-lock", "/tmp/.X2-lock"}) EXPECT_FALSE(exists(lock)) << lock;
}

}  // namespace
}  // namespace dorlane::testing
