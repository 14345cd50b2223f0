// nginx and Apache in front, each with its shipped snippet, as a site runs
// them: every status the service gives arrives as it gave it, the login is
// asked for on every path and only the web server names the person, the
// protective headers are on every path, and a person uses their desktop in
// chromium through the server's WebSocket proxy.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "integration/examples.h"
#include "integration/screen_check.h"
#include "support/browser.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/service.h"
#include "support/web.h"

namespace dorlane::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kAlice = 3601;
constexpr int kBob = 3602;
const std::string kPage = "http://127.0.0.1:8080/desktops/";

// The response's status and headers, as curl saw them.
struct Seen {
  int status = 0;
  std::string headers;
  std::string body;
};

Seen fetch(const std::string& method, const std::string& path, const std::vector<std::string>& options,
           const std::string& body = "") {
  write_file("/tmp/.sandbox/fetch-body", body);
  std::vector<std::string> command = {"/usr/bin/curl", "-s", "-D", "/tmp/.sandbox/fetch-headers", "-X", method,
                                      "-w", "\n%{http_code}"};
  if (method == "POST") command.insert(command.end(), {"--data-binary", "@/tmp/.sandbox/fetch-body"});
  command.insert(command.end(), options.begin(), options.end());
  command.push_back("http://127.0.0.1:8080" + path);
  HttpResult result = curl_result(run(command).out);
  // The line end the service writes after its JSON: Apache passes it on
  // beyond the Content-Length, the others stop at it.
  if (result.body.size() >= 2 && result.body.compare(result.body.size() - 2, 2, "\r\n") == 0) {
    result.body.resize(result.body.size() - 2);
  }
  return Seen{result.status, read_file("/tmp/.sandbox/fetch-headers"), result.body};
}

const std::vector<std::string> kJson = {"-H", "Content-Type: application/json"};
std::vector<std::string> as(const std::string& person, const std::string& password = "") {
  std::vector<std::string> options = kJson;
  options.insert(options.end(), {"-u", person + ":" + (password.empty() ? person + "-secret" : password)});
  return options;
}

// A WebSocket to the viewer through the web server with `ticket`, logged in
// as `person` (password PERSON-secret), with `headers` besides: what came
// back within 3 s, then a line with the HTTP status.
std::string open_ticket(const std::string& ticket, const std::string& person, const std::vector<std::string>& headers) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-N", "--max-time", "3", "-w", "\n%{http_code}",
                                   "-u", person + ":" + person + "-secret",
                                   "-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
                                   "-H", "Sec-WebSocket-Version: 13",
                                   "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                   "-H", "Sec-WebSocket-Protocol: binary"};
  for (const std::string& header : headers) argv.insert(argv.end(), {"-H", header});
  argv.push_back("http://127.0.0.1:8080/view/websockify?token=" + ticket);
  return run(argv, SpawnOptions{.env = {"PATH=/usr/bin:/bin"}}, 20s).out;
}

class WebServers : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    install_example_definitions();
    create_user_with_home("alice", kAlice);
    create_user_with_home("bob", kBob);
    write_web_logins({{"alice", "alice-secret"}, {"bob", "bob-secret"}});
    out_ = host_path(DORLANE_TEST_OUTPUT) + "/web/" + GetParam() + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(out_);
  }

  void start(const std::string& extra = "") {
    const std::string framing = GetParam() == "lighttpd" ? "" : R"(, "http_framing": "cgi")";
    service_.emplace(R"({"identity": "remote_user", "viewer_ticket_seconds": 600)" + framing + extra + "}",
                     ServiceOptions{.socket_group = "www-data"});
    if (GetParam() == "lighttpd") {
      lighttpd_.emplace(shipped_site());
    } else {
      server_.emplace(GetParam());
    }
    bridge_ = start_bridge();
    ASSERT_TRUE(bridge_up()) << read_file(kBridgeLog);
  }

  void TearDown() override {
    if (!HasFailure()) return;
    if (service_) std::fprintf(stderr, "service:\n%s\n", service_->process().err().c_str());
    if (server_) std::fprintf(stderr, "%s:\n%s\n", GetParam().c_str(), server_->log().c_str());
  }

  std::string out_;
  std::optional<Service> service_;
  std::optional<FrontServer> server_;
  std::optional<WebServer> lighttpd_;
  Child bridge_;

  // Every status the service gives, and the server's own 401, arrive as
  // they were given.
  void expect_every_status() {
  start(R"(, "max_body_size": 100)");
  struct Case {
    const char* what;
    std::string method;
    std::string body;
    std::vector<std::string> options;
    int status;
  };
  std::vector<std::string> elsewhere = as("alice");
  elsewhere.insert(elsewhere.end(), {"-H", "Origin: http://elsewhere.example"});
  const std::vector<Case> cases = {
      {"a call", "POST", R"({"method":"desktops"})", as("alice"), 200},
      {"not a POST", "GET", "", as("alice"), 400},
      {"not JSON", "POST", "{oops", as("alice"), 400},
      {"from another site", "POST", R"({"method":"desktops"})", elsewhere, 403},
      {"beyond max_body_size", "POST", std::string(200, ' '), as("alice"), 418},
      {"no login", "POST", R"({"method":"desktops"})", kJson, 401},
      {"a wrong password", "POST", R"({"method":"desktops"})", as("alice", "wrong"), 401},
  };
  for (const Case& c : cases) {
    const Seen seen = fetch(c.method, "/dorlane", c.options, c.body);
    EXPECT_EQ(seen.status, c.status) << c.what << ": " << seen.headers << seen.body;
    if (c.status == 200) {
      EXPECT_EQ(seen.body.rfind(R"({"result":{)", 0), 0u) << seen.body;
    }
  }
  }

  // A ticket opens its desktop only for the login that asked for it, from
  // the site's own pages: a link to it opened under another login (or with
  // headers that claim another) reaches nothing and leaves the ticket to
  // its owner, and a WebSocket another site's page opens is refused.
  // Starts alice's desktop "d" and returns a ticket of hers for it ("" after a failure).
  std::string alices_ticket() {
    start();
    EXPECT_EQ(fetch("POST", "/dorlane", as("alice"), R"({"method":"start","params":{"app":"xvnc-desktop","name":"d"}})")
                  .body,
              R"({"result":{"number":1}})");
    const std::string reply = fetch("POST", "/dorlane", as("alice"), R"({"method":"view","params":{"name":"d"}})").body;
    const std::string prefix = R"({"result":{"ticket":")";
    EXPECT_EQ(reply.rfind(prefix, 0), 0u) << reply;
    return reply.rfind(prefix, 0) == 0 ? reply.substr(prefix.size(), 48) : "";
  }

  void expect_tickets_bound_to_their_login() {
    const std::string ticket = alices_ticket();
    ASSERT_EQ(ticket.size(), 48u);
    struct Case {
      const char* what;
      std::string person;
      std::vector<std::string> headers;
    };
    const std::vector<Case> refused = {
        {"another login", "bob", {"Origin: http://127.0.0.1:8080"}},
        {"another login claiming the owner's",
         "bob",
         {"X-Dorlane-Person: alice", "Forwarded: for=127.0.0.1;remote_user=\"alice\"", "Remote-User: alice"}},
        {"the owner, from another site's page", "alice", {"Origin: http://elsewhere.example"}},
        {"the owner, from a page of no origin", "alice", {"Origin: null"}},
    };
    for (const Case& c : refused) {
      const std::string answer = open_ticket(ticket, c.person, c.headers);
      EXPECT_EQ(answer.find("RFB"), std::string::npos) << c.what << ": " << answer;
      EXPECT_NE(answer.find("\n403"), std::string::npos) << c.what << ": " << answer << read_file(kBridgeLog);
    }
    const std::string opened = open_ticket(ticket, "alice", {"Origin: http://127.0.0.1:8080"});
    EXPECT_NE(opened.find("RFB 003.008"), std::string::npos)
        << "the owner's ticket is still there: " << opened << read_file(kBridgeLog);
  }
};

TEST_P(WebServers, EveryStatusArrivesAsTheServiceGaveIt) { expect_every_status(); }
TEST_P(WebServers, ATicketOpensOnlyForItsOwnLoginAndSite) { expect_tickets_bound_to_their_login(); }

TEST_P(WebServers, OnlyTheServerNamesThePersonAndEveryPathIsProtected) {
  start();
  ASSERT_EQ(fetch("POST", "/dorlane", as("bob"), R"({"method":"start","params":{"app":"xvfb-desktop","name":"bobs"}})")
                .body,
            R"({"result":{"number":1}})");
  // No login, or a wrong one: nothing is served or done, on every path.
  for (const std::string path : {"/desktops/", "/view/vnc.html", "/dorlane"}) {
    const std::string method = path == "/dorlane" ? "POST" : "GET";
    EXPECT_EQ(fetch(method, path, kJson, R"({"method":"desktops"})").status, 401) << path;
    EXPECT_EQ(fetch(method, path, as("alice", "wrong"), R"({"method":"desktops"})").status, 401) << path;
    // The same protection on each, whatever the answer.
    const Seen seen = fetch(method, path, as("alice"), R"({"method":"desktops"})");
    EXPECT_EQ(seen.status, 200) << path;
    for (const char* header : {"Content-Security-Policy: default-src 'self';", "frame-ancestors 'none'",
                               "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer"}) {
      EXPECT_NE(seen.headers.find(header), std::string::npos) << path << " lacks " << header << ":\n" << seen.headers;
    }
  }
  // Headers a client may send that name somebody else change nothing: the
  // person is the one whose password was given, and none without one.
  std::vector<std::string> forged = as("alice");
  const std::vector<std::string> claims = {"-H", "Remote-User: bob", "-H", "X-Remote-User: bob",
                                           "-H", "X-Forwarded-User: bob", "-H", "Proxy: http://127.0.0.1:9/"};
  forged.insert(forged.end(), claims.begin(), claims.end());
  const Seen seen = fetch("POST", "/dorlane", forged, R"({"method":"desktops"})");
  EXPECT_NE(seen.body.find(R"("person":"alice")"), std::string::npos) << seen.body;
  EXPECT_EQ(seen.body.find("bobs"), std::string::npos) << seen.body;
  std::vector<std::string> anonymous = kJson;
  anonymous.insert(anonymous.end(), claims.begin(), claims.end());
  EXPECT_EQ(fetch("POST", "/dorlane", anonymous, R"({"method":"stop","params":{"name":"bob/bobs"}})").status, 401);
  EXPECT_NE(fetch("POST", "/dorlane", as("bob"), R"({"method":"list"})").body.find("bobs"), std::string::npos);
}

TEST_P(WebServers, APersonUsesTheirDesktopThroughIt) {
  start();
  PageBrowser browser(out_);
  ASSERT_TRUE(browser.login("alice", "alice-secret").ok);
  ASSERT_TRUE(browser.open(kPage).ok);
  BrowserReply step = browser.wait_for("Logged in as alice");
  if (step.ok) step = browser.wait_for("You have no desktops running.");
  if (step.ok) step = browser.click("Start", "Desktop in the browser");
  if (step.ok) step = browser.wait_for("Connected", 60);
  ASSERT_TRUE(step.ok) << step.error;
  EXPECT_TRUE(canvas_shows_the_screen(browser, "alice", 1, out_));
  ASSERT_TRUE(browser.screenshot(out_ + "/desktop.png").ok);
  // What is typed in the page reaches the desktop's terminal, as alice.
  ASSERT_TRUE(browser.command(R"({"do":"point","x":200,"y":150,"click":true})").ok);
  ASSERT_TRUE(browser.type("cd\ntouch typed-through-the-server\n").ok);
  struct stat typed {};
  EXPECT_TRUE(wait_until([&] { return stat("/home/alice/typed-through-the-server", &typed) == 0; }, 20s));
  EXPECT_EQ(typed.st_uid, static_cast<uid_t>(kAlice));

  // bob sees only his own, and cannot open hers.
  PageBrowser other(out_);
  ASSERT_TRUE(other.login("bob", "bob-secret").ok);
  ASSERT_TRUE(other.open(kPage).ok);
  step = other.wait_for("Logged in as bob");
  if (step.ok) step = other.wait_for("You have no desktops running.");
  EXPECT_TRUE(step.ok) << step.error;
  EXPECT_EQ(other.eval(R"(fetch('/dorlane', {method: 'POST', headers: {'Content-Type': 'application/json'},
                body: JSON.stringify({method: 'view', params: {name: 'desktop-1'}})})
                .then((r) => r.json()).then((r) => r.error.code))")
                .value,
            "-5");
}

std::string server_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }
INSTANTIATE_TEST_SUITE_P(Nginx, WebServers, ::testing::Values("nginx"), server_name);
INSTANTIATE_TEST_SUITE_P(Apache, WebServers, ::testing::Values("apache2"), server_name);

// lighttpd with the default framing: the same statuses.
class Lighttpd : public WebServers {};
TEST_P(Lighttpd, EveryStatusArrivesAsTheServiceGaveIt) { expect_every_status(); }
TEST_P(Lighttpd, ATicketOpensOnlyForItsOwnLoginAndSite) { expect_tickets_bound_to_their_login(); }

// In chromium: a page of another site (here another port of the same host,
// which the browser counts as the same site and sends the login to) opens
// a WebSocket with a ticket of alice's while she is logged in: the bridge
// refuses it for its Origin, and the ticket stays hers.
TEST_P(Lighttpd, AnotherSitesPageCannotOpenATicketInTheBrowser) {
  const std::string ticket = alices_ticket();
  ASSERT_EQ(ticket.size(), 48u);
  // The other site: one page, served from its own port.
  fs::create_directories("/tmp/.sandbox/elsewhere");
  write_file("/tmp/.sandbox/elsewhere/index.html", "<!doctype html><title>Elsewhere</title><p>Elsewhere</p>");
  Child elsewhere({"/usr/bin/python3", "-m", "http.server", "8081", "--bind", "127.0.0.1", "--directory",
                   "/tmp/.sandbox/elsewhere"});
  ASSERT_TRUE(wait_until([] { return run({"/usr/bin/curl", "-s", "-o", "/dev/null", "http://127.0.0.1:8081/"}).status == 0; }));

  PageBrowser browser(out_);
  ASSERT_DONE(browser.login("alice", "alice-secret"));
  ASSERT_DONE(browser.open(kPage));
  ASSERT_DONE(browser.wait_for("Logged in as alice"));
  ASSERT_DONE(browser.open("http://127.0.0.1:8081/"));
  ASSERT_DONE(browser.wait_for("Elsewhere"));
  const BrowserReply tried = browser.eval(
      "new Promise((done) => { const socket = new WebSocket('ws://127.0.0.1:8080/view/websockify?token=" + ticket +
      "', ['binary']); socket.onopen = () => done('opened'); socket.onerror = () => done('refused'); "
      "setTimeout(() => done('no answer'), 20000); })");
  ASSERT_TRUE(tried.ok) << tried.error;
  EXPECT_EQ(tried.value, "\"refused\"");
  EXPECT_NE(read_file(kBridgeLog).find("a WebSocket from another site's page (Origin 'http://127.0.0.1:8081'"),
            std::string::npos)
      << "refused by the bridge for its Origin, not for a missing login: " << read_file(kBridgeLog);
  ASSERT_DONE(browser.screenshot(out_ + "/elsewhere.png"));
  // The ticket is still alice's, from her own site.
  const std::string answer = open_ticket(ticket, "alice", {"Origin: http://127.0.0.1:8080"});
  EXPECT_NE(answer.find("RFB 003.008"), std::string::npos) << answer;
}
INSTANTIATE_TEST_SUITE_P(Default, Lighttpd, ::testing::Values("lighttpd"), server_name);

}  // namespace
}  // namespace dorlane::testing
