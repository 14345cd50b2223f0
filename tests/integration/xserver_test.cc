// The X helper on its own: a fresh cookie per server, in the user's
// authority file beside the entries already there, nobody admitted without
// it, and everything of it taken away when the server ends.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "integration/examples.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace dorlane::testing {
namespace {

constexpr int kUser = 3501;
const std::string kFile = "/home/xuser/.Xauthority";

TEST(XHelper, AFreshCookiePerServerTakenAwayAtTheEnd) {
  create_user_with_home("xuser", kUser);
  const std::string helper = "/tmp/.sandbox/bin/dorlane-xserver";
  std::filesystem::copy_file(host_path(DORLANE_XSERVER_SOURCE), helper,
                             std::filesystem::copy_options::overwrite_existing);
  chmod(helper.c_str(), 0755);
  const SpawnOptions as_user{.env = {"PATH=/usr/bin:/bin", "XAUTHORITY=" + kFile}, .uid = kUser, .gid = kUser};
  // An entry of another display that must stay.
  ASSERT_EQ(run({"/usr/bin/xauth", "add", ":99", ".", "00112233445566778899aabbccddeeff"}, as_user).status, 0);

  std::string cookies[2];
  for (std::string& cookie : cookies) {
    Child server({helper, ":7", "/usr/bin/Xvfb", "-nolisten", "tcp"}, as_user);
    ASSERT_TRUE(wait_until([] { return exists("/tmp/.X11-unix/X7"); }, 20s));
    const std::string list = run({"/usr/bin/xauth", "list"}, as_user).out;
    EXPECT_NE(list.find(":99  MIT-MAGIC-COOKIE-1  00112233445566778899aabbccddeeff"), std::string::npos) << list;
    const size_t at = list.find(":7  MIT-MAGIC-COOKIE-1  ");
    ASSERT_NE(at, std::string::npos) << list;
    cookie = list.substr(at + 24, 32);
    struct stat file {};
    ASSERT_EQ(stat(kFile.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(file.st_uid, static_cast<uid_t>(kUser));
    ASSERT_EQ(stat("/home/xuser/.Xauthority-server-7", &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);

    // The cookie opens the display; nothing else does, root included.
    const SpawnOptions with_cookie{.env = {"DISPLAY=:7", "XAUTHORITY=" + kFile}};
    EXPECT_EQ(run({"/usr/bin/xdpyinfo"}, with_cookie, 20s).status, 0);
    EXPECT_NE(run({"/usr/bin/xdpyinfo"}, SpawnOptions{.env = {"DISPLAY=:7", "XAUTHORITY=/dev/null"}}, 20s).status, 0);

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(20s), 0);
    EXPECT_TRUE(processes_named("Xvfb").empty());
    EXPECT_FALSE(exists("/home/xuser/.Xauthority-server-7"));
    const std::string after = run({"/usr/bin/xauth", "list"}, as_user).out;
    EXPECT_EQ(after.find(":7 "), std::string::npos) << after;
    EXPECT_NE(after.find(":99 "), std::string::npos) << after;
    EXPECT_FALSE(exists(kFile + "-n")) << "no file of the rewrite is left";
  }
  EXPECT_NE(cookies[0], cookies[1]) << "each server its own cookie";

  // A server that ends by itself: the helper ends with its status.
  write_file("/tmp/.sandbox/bin/exit-3", "#!/bin/sh\nexit 3\n", 0755);
  Child failing({helper, ":8", "/tmp/.sandbox/bin/exit-3"}, as_user);
  EXPECT_EQ(failing.wait(20s), 3);
  EXPECT_FALSE(exists("/home/xuser/.Xauthority-server-8"));
  // Without XAUTHORITY it refuses to start.
  EXPECT_EQ(run({helper, ":9", "/usr/bin/Xvfb"}, SpawnOptions{.env = {"PATH=/usr/bin:/bin"}}).status, 2);
}

}  // namespace
}  // namespace dorlane::testing
