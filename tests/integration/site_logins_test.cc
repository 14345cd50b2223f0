// A site's own logins, each set up with exactly the lines the README gives:
// lighttpd against the directory (LDAP) and against PAM, Apache against the
// directory, the directory's accounts and groups through nslcd, homes made
// by pam_mkhomedir, and TLS ended at HAProxy in front.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "integration/examples.h"
#include "support/browser.h"
#include "support/directory.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/service.h"
#include "support/web.h"

namespace dorlane::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kCarol = 5001;
constexpr int kDave = 5002;
const std::string kPage = "http://127.0.0.1:8080/desktops/";

// The README's lines for lighttpd against the directory, in place of the
// snippet's password file (ldaps:// at a real site; the test's slapd speaks
// plain LDAP on loopback).
const std::string kLighttpdLdap =
    "server.modules += (\"mod_authn_ldap\")\n"
    "auth.backend = \"ldap\"\n"
    "auth.backend.ldap.hostname = \"ldap://127.0.0.1:3389\"\n"
    "auth.backend.ldap.base-dn = \"ou=people,dc=example,dc=org\"\n"
    "auth.backend.ldap.filter = \"(uid=$)\"\n";

// The README's lines for lighttpd against PAM, with the PAM service it names.
const std::string kLighttpdPam =
    "server.modules += (\"mod_authn_pam\")\n"
    "auth.backend = \"pam\"\n"
    "auth.backend.pam.opts = (\"service\" => \"lighttpd\")\n";

// The shipped lighttpd snippet with its login replaced by `login`.
std::string site_with_login(const std::string& login) {
  std::string site = shipped_site();
  const std::string shipped =
      "auth.backend = \"htpasswd\"\nauth.backend.htpasswd.userfile = \"/etc/dorlane/web-passwords\"\n";
  const size_t at = site.find(shipped);
  if (at == std::string::npos) return "the snippet's login lines are not where the README says\n";
  return site.replace(at, shipped.size(), login);
}

// The shipped PAM file with pam_mkhomedir's line enabled, as the README
// tells a site whose accounts come from a directory.
void enable_mkhomedir() {
  std::string pam = read_file(host_path(DORLANE_PAM_FILE));
  const std::string line = "#session required pam_mkhomedir.so";
  pam.replace(pam.find(line), 1, "");
  write_file("/etc/pam.d/dorlane", pam);
}

pid_t program_of_user(int uid, const std::string& comm) {
  for (const pid_t pid : processes_of_user(uid)) {
    if (read_file("/proc/" + std::to_string(pid) + "/comm") == comm + "\n") return pid;
  }
  return -1;
}

// HAProxy ending TLS on 127.0.0.1:8443 (a certificate made here), handing
// on X-Forwarded-Proto and X-Forwarded-For to 127.0.0.1:8080 from an
// address of its own, 127.0.0.2: the one a web server in front trusts.
Child tls_proxy() {
  const std::string pem = "/tmp/.sandbox/tls.pem";
  const RunResult made =
      run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
           "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", "/tmp/.sandbox/tls.key", "-out", "/tmp/.sandbox/tls.crt"});
  if (made.status != 0) ADD_FAILURE() << "openssl: " << made.err;
  write_file(pem, read_file("/tmp/.sandbox/tls.crt") + read_file("/tmp/.sandbox/tls.key"), 0600);
  write_file("/tmp/.sandbox/haproxy.cfg",
             "global\n  maxconn 100\n"
             "defaults\n  mode http\n  timeout connect 5s\n  timeout client 1h\n  timeout server 1h\n"
             "frontend tls\n  bind 127.0.0.1:8443 ssl crt " + pem + "\n"
             "  http-request set-header X-Forwarded-Proto https\n  option forwardfor\n  default_backend web\n"
             "backend web\n  server front 127.0.0.1:8080 source 127.0.0.2\n");
  return Child({"/usr/sbin/haproxy", "-db", "-f", "/tmp/.sandbox/haproxy.cfg"});
}

class SiteLogins : public ::testing::Test {
 protected:
  void SetUp() override {
    install_example_definitions();
    enable_mkhomedir();
    directory_.emplace(std::vector<DirectoryAccount>{{"carol", kCarol, "carol-secret"}, {"dave", kDave, "dave-secret"}},
                       std::vector<DirectoryGroup>{{"desk-admins", 5100, {"carol"}}, {"lab", 5200, {"dave"}}});
    out_ = host_path(DORLANE_TEST_OUTPUT) + "/site-logins/" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(out_);
  }

  void start_service(const std::string& extra = "") {
    service_.emplace(R"({"identity": "remote_user", "admins": ["@desk-admins"], "uidmin": 1000,
                         "viewer_ticket_seconds": 600)" + extra + "}",
                     ServiceOptions{.socket_group = "www-data"});
  }

  void TearDown() override {
    if (!HasFailure()) return;
    if (service_) std::fprintf(stderr, "service:\n%s\n", service_->process().err().c_str());
    if (web_) std::fprintf(stderr, "lighttpd:\n%s\n", web_->log().c_str());
  }

  std::optional<Directory> directory_;
  std::optional<Service> service_;
  std::optional<WebServer> web_;
  std::string out_;
};

// lighttpd against the directory: a person logs in with the directory's
// password, their desktop runs as the directory's uid and groups in a home
// pam_mkhomedir made; another spelling of the name is nobody's, and still
// has its way out; an administrator by the directory's group sees everyone.
TEST_F(SiteLogins, LighttpdAgainstTheDirectory) {
  start_service();
  web_.emplace(site_with_login(kLighttpdLdap));
  Child bridge = start_bridge();
  ASSERT_TRUE(bridge_up());
  {
    PageBrowser browser(out_);
    ASSERT_DONE(browser.login("dave", "dave-secret"));
    ASSERT_DONE(browser.open(kPage));
    ASSERT_DONE(browser.wait_for("Logged in as dave"));
    ASSERT_DONE(browser.click("Start", "Desktop in the browser"));
    ASSERT_DONE(browser.wait_for("Connected", 60));
    const pid_t server = program_of_user(kDave, "Xvnc");
    ASSERT_GT(server, 0);
    EXPECT_EQ(proc_status_field(server, "Groups"), "5002 5200 ");
    struct stat home {};
    ASSERT_EQ(stat("/home/dave", &home), 0);
    EXPECT_EQ(home.st_uid, static_cast<uid_t>(kDave));
    EXPECT_EQ(home.st_mode & 0777, 0700u);
    ASSERT_DONE(browser.screenshot(out_ + "/dave.png"));
    ASSERT_DONE(browser.click("Back to the list"));
    ASSERT_DONE(browser.click("Log out"));
    ASSERT_DONE(browser.wait_for("You have logged out of this page"));
  }
  {
    // The directory takes DAVE's password; the host has no account of that
    // spelling, and the page says so, with its Log out.
    PageBrowser browser(out_);
    ASSERT_DONE(browser.login("DAVE", "dave-secret"));
    ASSERT_DONE(browser.open(kPage));
    ASSERT_DONE(browser.wait_for("You may not use desktops on this host."));
    EXPECT_EQ(browser.eval("document.getElementById('logout').hidden").value, "false");
  }
  {
    PageBrowser browser(out_);
    ASSERT_DONE(browser.login("carol", "carol-secret"));
    ASSERT_DONE(browser.open(kPage));
    ASSERT_DONE(browser.wait_for("Every person's desktops"));
    ASSERT_DONE(browser.wait_for("desktop-1"));
    ASSERT_DONE(browser.click("Start", "Desktop in the browser"));
    ASSERT_DONE(browser.wait_for("Connected", 60));
    EXPECT_GT(program_of_user(kCarol, "Xvnc"), 0) << "her own desktop runs as her own account";
    ASSERT_DONE(browser.screenshot(out_ + "/carol.png"));
  }
  // A wrong password is the web server's 401, as ever.
  EXPECT_EQ(curl("POST", R"({"method":"desktops"})", "/dorlane", {"-u", "dave:wrong"}).status, 401);
}

// lighttpd against PAM: the PAM service is the one the README's line names
// (/etc/pam.d/lighttpd), not the module's default ("http").
TEST_F(SiteLogins, LighttpdAgainstPamUsesItsOwnService) {
  start_service();
  create_user_with_home("erin", 5301);
  ASSERT_EQ(run({"/bin/sh", "-c", "echo erin:erin-secret | /usr/sbin/chpasswd"}).status, 0);
  // pam_unix checks another user's password for members of "shadow" only.
  ASSERT_EQ(run({"/usr/sbin/usermod", "-a", "-G", "shadow", "www-data"}).status, 0);
  write_file("/etc/pam.d/http", "auth required pam_deny.so\naccount required pam_deny.so\n");
  web_.emplace(site_with_login(kLighttpdPam));
  struct Case {
    const char* name;
    const char* stack;  // /etc/pam.d/lighttpd
    int status;
  };
  const std::vector<Case> cases = {
      {"its own service lets her in", "@include common-auth\n@include common-account\n", 200},
      {"its own service refusing refuses", "auth required pam_deny.so\naccount required pam_deny.so\n", 401},
  };
  for (const Case& c : cases) {
    write_file("/etc/pam.d/lighttpd", c.stack);
    const HttpResult got = curl("POST", R"({"method":"desktops"})", "/dorlane", {"-u", "erin:erin-secret"});
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    if (c.status == 200) {
      EXPECT_NE(got.body.find(R"("person":"erin")"), std::string::npos) << got.body;
    }
  }
}

// nginx against PAM, with the README's lines in each of its locations.
TEST_F(SiteLogins, NginxAgainstPam) {
  start_service(R"(, "http_framing": "cgi")");
  create_user_with_home("erin", 5301);
  ASSERT_EQ(run({"/bin/sh", "-c", "echo erin:erin-secret | /usr/sbin/chpasswd"}).status, 0);
  ASSERT_EQ(run({"/usr/sbin/usermod", "-a", "-G", "shadow", "www-data"}).status, 0);
  write_file("/tmp/.sandbox/nginx-login", "auth_pam \"dorlane\";\nauth_pam_service_name \"nginx\";\n");
  FrontServer nginx("nginx", "/tmp/.sandbox/nginx-login");
  struct Case {
    const char* name;
    const char* stack;  // /etc/pam.d/nginx
    const char* login;
    int status;
  };
  const std::vector<Case> cases = {
      {"her password", "@include common-auth\n@include common-account\n", "erin:erin-secret", 200},
      {"a wrong one", "@include common-auth\n@include common-account\n", "erin:wrong", 401},
      {"the service refusing", "auth required pam_deny.so\naccount required pam_deny.so\n", "erin:erin-secret", 401},
  };
  for (const Case& c : cases) {
    write_file("/etc/pam.d/nginx", c.stack);
    for (const char* path : {"/dorlane", "/desktops/", "/view/vnc.html"}) {
      const HttpResult got = curl(path == std::string("/dorlane") ? "POST" : "GET", R"({"method":"desktops"})", path,
                                  {"-u", c.login});
      EXPECT_EQ(got.status, c.status) << c.name << " " << path << ": " << got.body;
      if (c.status == 200 && path == std::string("/dorlane")) {
        EXPECT_NE(got.body.find(R"("person":"erin")"), std::string::npos) << got.body;
      }
    }
  }
}

// The directory does not answer: the page says so (not that the person may
// not use desktops), the person's desktop lives on, and all is well again
// once it is back. The web server's own logins stay up meanwhile (its
// password file here).
TEST_F(SiteLogins, ADirectoryThatDoesNotAnswerIsSaid) {
  write_web_logins({{"dave", "dave-secret"}});
  start_service();
  web_.emplace(shipped_site());
  ASSERT_EQ(service_->call_as("dave", call_body("start", R"({"app":"xvfb-desktop","name":"d"})")).json,
            R"({"result":{"number":1}})");
  PageBrowser browser(out_);
  ASSERT_DONE(browser.login("dave", "dave-secret"));
  ASSERT_DONE(browser.open(kPage));
  ASSERT_DONE(browser.wait_for("Logged in as dave"));
  directory_->stop_server();
  // The service remembers an account for a few seconds: reload until it
  // asks again.
  EXPECT_TRUE(wait_until([&] {
    (void)browser.open(kPage);
    return browser.wait_for("The account directory is not answering; try again in a moment.", 3).ok;
  }, 60s));
  EXPECT_EQ(browser.eval("document.body.innerText.includes('may not use desktops')").value, "false");
  EXPECT_EQ(browser.eval("document.getElementById('logout').hidden").value, "false");
  ASSERT_DONE(browser.screenshot(out_ + "/directory-down.png"));
  EXPECT_GT(program_of_user(kDave, "Xvfb"), 0) << "the desktop lives on";
  directory_->start_server();
  EXPECT_TRUE(wait_until([&] {
    (void)browser.open(kPage);
    return browser.wait_for("Logged in as dave", 3).ok;
  }, 60s));
}

// Apache against the directory, the snippet's one login replaced by the
// README's lines: the person is the directory's own spelling of the name,
// whatever case was typed, on every path (the viewer's WebSocket too).
TEST_F(SiteLogins, ApacheAgainstTheDirectory) {
  start_service(R"(, "http_framing": "cgi")");
  write_file("/tmp/.sandbox/apache-login",
             "AuthType Basic\n"
             "AuthName \"dorlane\"\n"
             "AuthBasicProvider ldap\n"
             "AuthLDAPURL \"ldap://127.0.0.1:3389/ou=people,dc=example,dc=org?uid\"\n"
             "AuthLDAPRemoteUserAttribute uid\n"
             "Require valid-user\n");
  FrontServer apache("apache2", "/tmp/.sandbox/apache-login");
  Child bridge = start_bridge();
  ASSERT_TRUE(bridge_up());
  struct Case {
    const char* login;
    int status;
    const char* person;  // in the answer of "desktops"
  };
  for (const Case& c : {Case{"dave:dave-secret", 200, "dave"}, Case{"DAVE:dave-secret", 200, "dave"},
                        Case{"dave:wrong", 401, ""}}) {
    const HttpResult got = curl("POST", R"({"method":"desktops"})", "/dorlane", {"-u", c.login});
    EXPECT_EQ(got.status, c.status) << c.login << ": " << got.body;
    if (c.status == 200) {
      EXPECT_NE(got.body.find(std::string(R"("person":")") + c.person + "\""), std::string::npos) << got.body;
    }
  }
  PageBrowser browser(out_);
  ASSERT_DONE(browser.login("Dave", "dave-secret"));
  ASSERT_DONE(browser.open(kPage));
  ASSERT_DONE(browser.wait_for("Logged in as dave"));
  ASSERT_DONE(browser.click("Start", "Desktop in the browser"));
  ASSERT_DONE(browser.wait_for("Connected", 60));
  EXPECT_GT(program_of_user(kDave, "Xvnc"), 0);
  ASSERT_DONE(browser.screenshot(out_ + "/apache.png"));
}

// TLS ended at HAProxy in front of lighttpd: with the README's lines,
// lighttpd takes the scheme the proxy ended from the proxy alone (its
// address trusted, nobody else's X-Forwarded-Proto), and the page works
// over https; without them every call is the site's set-up problem, which
// the page names with both origins.
TEST_F(SiteLogins, TlsEndedAtAProxyInFront) {
  write_web_logins({{"dave", "dave-secret"}});
  start_service();
  Child haproxy = tls_proxy();
  ASSERT_FALSE(HasFailure());
  const std::string trusted =
      "server.modules += (\"mod_extforward\")\n"
      "extforward.forwarder = (\"127.0.0.2\" => \"trust\")\n"
      "extforward.headers = (\"X-Forwarded-For\", \"X-Forwarded-Proto\")\n";
  // A POST of "desktops" as the page makes it from `origin` to `url`: the
  // status and the X-Dorlane-Site header.
  const auto ask = [](const std::string& url, const std::string& origin, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-k", "-o", "/dev/null", "-D", "-", "-w", "%{http_code}",
                                     "-u", "dave:dave-secret", "-H", "Content-Type: application/json", "-H",
                                     "Origin: " + origin, "--data-binary", R"({"method":"desktops"})"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(url);
    return run(argv).out;
  };
  const std::string through = "https://127.0.0.1:8443/dorlane";
  {
    WebServer web(shipped_site() + trusted);
    ASSERT_TRUE(wait_until([&] { return ask(through, "https://127.0.0.1:8443").ends_with("200"); }))
        << ask(through, "https://127.0.0.1:8443") << haproxy.err();
    // Straight to lighttpd, from an address it does not trust: the header
    // says nothing.
    const std::string forged =
        ask("http://127.0.0.1:8080/dorlane", "https://127.0.0.1:8080", {"-H", "X-Forwarded-Proto: https"});
    EXPECT_TRUE(forged.ends_with("403")) << forged;
    PageBrowser browser(out_);
    ASSERT_DONE(browser.login("dave", "dave-secret"));
    ASSERT_DONE(browser.open("https://127.0.0.1:8443/desktops/"));
    ASSERT_DONE(browser.wait_for("Logged in as dave"));
  }
  WebServer web(shipped_site());
  std::string refused;
  ASSERT_TRUE(wait_until([&] {
    refused = ask(through, "https://127.0.0.1:8443");
    return refused.ends_with("403");
  })) << refused;
  // HAProxy hands header names on in lower case.
  std::string lower = refused;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("x-dorlane-site: http://127.0.0.1:8443"), std::string::npos) << refused;
  PageBrowser browser(out_);
  ASSERT_DONE(browser.login("dave", "dave-secret"));
  ASSERT_DONE(browser.open("https://127.0.0.1:8443/desktops/"));
  EXPECT_DONE(browser.wait_for("This site is not set up right: this page is at https://127.0.0.1:8443, but the web "
                               "server hands its calls on as http://127.0.0.1:8443."));
  ASSERT_DONE(browser.screenshot(out_ + "/not-set-up.png"));
  haproxy.signal(SIGTERM);
  (void)haproxy.wait(10s);
}

// The same proxy in front of Apache and nginx, each given the README's line
// for it: the scheme the proxy ended reaches the service, and without the
// line every call is refused as the site's set-up problem.
TEST_F(SiteLogins, TlsEndedAtAProxyInFrontOfApacheAndNginx) {
  write_web_logins({{"dave", "dave-secret"}});
  start_service(R"(, "http_framing": "cgi")");
  Child haproxy = tls_proxy();
  ASSERT_FALSE(HasFailure());
  const auto status = [] {
    return run({"/usr/bin/curl", "-s", "-k", "-o", "/dev/null", "-w", "%{http_code}", "-u", "dave:dave-secret", "-H",
                "Content-Type: application/json", "-H", "Origin: https://127.0.0.1:8443", "--data-binary",
                R"({"method":"desktops"})", "https://127.0.0.1:8443/dorlane"})
        .out;
  };
  struct Case {
    const char* server;
    const char* line;  // the README's line for it, or none
    const char* status;
  };
  const std::vector<Case> cases = {
      {"apache2", "ServerName https://127.0.0.1:8443\n", "200"},
      {"apache2", "", "403"},
      {"nginx", "set $dorlane_scheme https;\n", "200"},
      {"nginx", "", "403"},
  };
  for (const Case& c : cases) {
    const std::string dir = "/tmp/.sandbox/" + std::string(c.server);
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (*c.line != '\0') write_file(dir + "/extra.conf", c.line);
    FrontServer front(c.server);
    std::string got;
    EXPECT_TRUE(wait_until([&] {
      got = status();
      return got == c.status;
    })) << c.server << " [" << c.line << "]: " << got << "\n" << front.log();
  }
  haproxy.signal(SIGTERM);
  (void)haproxy.wait(10s);
}

}  // namespace
}  // namespace dorlane::testing
