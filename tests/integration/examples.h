// What the project ships, set up in the sandbox as a host would have it: the
// example definitions, the web server's snippet with its logins, the page
// and the viewer's bridge.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/sandbox.h"
#include "support/service.h"

namespace dorlane::testing {

// The shipped example definitions, installed into the sandbox's /etc/dorlane
// with the X helper's path pointing at a copy every user may execute.
inline void install_example_definitions() {
  namespace fs = std::filesystem;
  const std::string helper = "/tmp/.sandbox/bin/dorlane-xserver";
  fs::copy_file(host_path(DORLANE_XSERVER_SOURCE), helper, fs::copy_options::overwrite_existing);
  chmod(helper.c_str(), 0755);
  const std::string examples = host_path(DORLANE_EXAMPLES);
  for (const auto& entry : fs::recursive_directory_iterator(examples)) {
    if (!entry.is_regular_file()) continue;
    std::string content = read_file(entry.path());
    const std::string installed = DORLANE_XSERVER_INSTALLED;
    for (size_t at = content.find(installed); at != std::string::npos; at = content.find(installed, at)) {
      content.replace(at, installed.size(), helper);
    }
    const fs::path target = "/etc/dorlane" / fs::relative(entry.path(), examples);
    fs::create_directories(target.parent_path());
    write_file(target, content);
  }
}

// A user with a home directory of its own, closed to everybody else.
inline void create_user_with_home(const std::string& name, int id) {
  create_test_user(name, id);
  const std::string home = "/home/" + name;
  std::filesystem::create_directory(home);
  chown(home.c_str(), static_cast<uid_t>(id), static_cast<gid_t>(id));
  chmod(home.c_str(), 0700);
}

// The web logins: /etc/dorlane/web-passwords with a hash of each password,
// readable by root and the web server's group, as the README sets it up.
inline void write_web_logins(const std::vector<std::pair<std::string, std::string>>& logins) {
  std::string lines;
  for (const auto& [name, password] : logins) {
    const RunResult hash = run({"/usr/bin/openssl", "passwd", "-6", password});
    lines += name + ":" + hash.out;
  }
  write_file("/etc/dorlane/web-passwords", lines, 0640);
  (void)chown("/etc/dorlane/web-passwords", 0, 33);
}

// The page's files, where every user may read them.
const std::string kPageDirectory = "/tmp/.sandbox/share/dorlane/www/desktops/";

// lighttpd as a host runs it with the shipped snippet: as www-data, the
// service at the test's socket, the page from its copy, and the MIME types
// a stand-alone lighttpd lacks (Debian's full configuration has them):
// browsers refuse JavaScript modules served without.
// `socket`: where the service listens (the shipped path where a host runs
// it as installed).
inline void install_page() {
  namespace fs = std::filesystem;
  fs::create_directories(kPageDirectory);
  for (const auto& entry : fs::directory_iterator(host_path(DORLANE_DIST "/www/desktops"))) {
    fs::copy_file(entry.path(), kPageDirectory + entry.path().filename().string(),
                  fs::copy_options::overwrite_existing);
  }
}
inline std::string shipped_site(const std::string& socket = kSocketPath) {
  install_page();
  std::string site = read_file(host_path(DORLANE_DIST "/lighttpd/50-dorlane.conf"));
  const auto replace = [&](const std::string& shipped, const std::string& here) {
    site.replace(site.find(shipped), shipped.size(), here);
  };
  if (socket != "/run/dorlane/dorlane.sock") replace("/run/dorlane/dorlane.sock", socket);
  replace("/usr/share/dorlane/www/desktops/", kPageDirectory);
  return "server.username = \"www-data\"\nserver.groupname = \"www-data\"\n" + site +
         R"(mimetype.assign = (".html" => "text/html", ".js" => "text/javascript", ".css" => "text/css",
  ".svg" => "image/svg+xml", ".png" => "image/png", ".ico" => "image/x-icon", ".json" => "application/json"))"
         "\n";
}

// The bridge, laid out as installed: the launcher in bin, the plugin in
// ../share/dorlane/python. Its log goes to kBridgeLog, or with `log` false
// to its standard error.
const std::string kBridgeLog = "/tmp/.sandbox/log/viewer.log";
// Where the bridge listens, as the shipped socket unit has it: root's and
// the web server's group's to connect to.
const std::string kBridgeSocket = "/run/dorlane/viewer.sock";
inline std::string install_bridge() {
  namespace fs = std::filesystem;
  fs::create_directories("/tmp/.sandbox/share/dorlane/python");
  fs::copy_file(host_path(DORLANE_DIST "/dorlane-viewer"), "/tmp/.sandbox/bin/dorlane-viewer",
                fs::copy_options::overwrite_existing);
  fs::copy_file(host_path(DORLANE_DIST "/websockify/dorlane_token.py"),
                "/tmp/.sandbox/share/dorlane/python/dorlane_token.py", fs::copy_options::overwrite_existing);
  chmod("/tmp/.sandbox/bin/dorlane-viewer", 0755);
  return "/tmp/.sandbox/bin/dorlane-viewer";
}
inline Child start_bridge(const SpawnOptions& options = {}, bool log = true) {
  return Child({install_bridge(), kBridgeSocket, log ? kBridgeLog : "-"}, options);
}

inline bool bridge_up() {
  return wait_until([] {
    return run({"/usr/bin/curl", "-s", "-o", "/dev/null", "--unix-socket", kBridgeSocket, "http://localhost/"}).status !=
           7;
  });
}

// nginx or Apache on 127.0.0.1:8080 as Debian packages them, with only the
// shipped snippet added (scripts/front.sh, which run.sh uses too), its
// files in /tmp/.sandbox/SERVER (an extra.conf put there first is included
// after the snippet); `login`, when given, a file whose lines replace the
// snippet's login as the README tells a site to.
class FrontServer {
 public:
  explicit FrontServer(const std::string& server, const std::string& login = "") {
    install_page();
    std::vector<std::string> argv = {"/bin/bash", host_path(DORLANE_FRONT_SCRIPT), server, "/tmp/.sandbox/" + server,
                                     kSocketPath, kPageDirectory};
    if (!login.empty()) argv.push_back(login);
    process_ = Child(argv, SpawnOptions{.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
    const bool up = wait_until([] {
      return run({"/usr/bin/curl", "-s", "-o", "/dev/null", "http://127.0.0.1:8080/"}).status == 0;
    });
    if (!up) {
      std::fprintf(stderr, "%s did not start: %s\n", server.c_str(), process_.err().c_str());
      std::abort();
    }
  }
  ~FrontServer() {
    process_.signal(SIGTERM);
    process_.wait(10s);
  }
  FrontServer(const FrontServer&) = delete;
  FrontServer& operator=(const FrontServer&) = delete;
  std::string log() const { return process_.err(); }

 private:
  Child process_;
};

}  // namespace dorlane::testing
