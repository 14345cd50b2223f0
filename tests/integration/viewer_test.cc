// The browser viewer end to end: chromium opens noVNC from lighttpd, whose
// WebSocket goes through the bridge (websockify with the project's ticket
// plugin) to the session's Xvnc, and nobody without a fresh ticket gets
// through, nor anybody twice with the same one.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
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

constexpr int kOwner = 1700;
constexpr int kStranger = 1800;

// The shipped lighttpd snippet; vic and wes may log in.
std::string viewer_site() {
  write_web_logins({{"vic", "vic-secret"}, {"wes", "wes-secret"}});
  return shipped_site();
}

// The desktop's display admits only its owner's cookie, root included.
const std::string kCookie = "/home/vic/.Xauthority";

// curl opening a WebSocket to the bridge (directly, or through lighttpd at
// /view/websockify) with `query`, held open at most `seconds`; `options`
// go before the address.
std::vector<std::string> websocket_request(const std::string& query, bool through_web, int seconds,
                                           const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-N", "--max-time", std::to_string(seconds),
                                   "-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
                                   "-H", "Sec-WebSocket-Version: 13",
                                   "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                   "-H", "Sec-WebSocket-Protocol: binary"};
  argv.insert(argv.end(), options.begin(), options.end());
  // The web server asks for a login before it forwards anything.
  if (through_web) argv.insert(argv.end(), {"-u", "vic:vic-secret"});
  if (!through_web) argv.insert(argv.end(), {"--unix-socket", kBridgeSocket});
  argv.push_back(through_web ? "http://127.0.0.1:8080/view/websockify" + query : "http://localhost/" + query);
  return argv;
}

// What a WebSocket client gets from the bridge (directly, or through lighttpd
// at /view/websockify) with `query` in its request, within `seconds`: the
// screen's RFB greeting when it was let through.
std::string bridge_answer(const std::string& query, bool through_web = false, int uid = -1, int seconds = 3) {
  return run(websocket_request(query, through_web, seconds),
             SpawnOptions{.env = {"PATH=/usr/bin:/bin"}, .uid = uid, .gid = uid}, std::chrono::seconds(seconds + 10))
      .out;
}
bool let_through(const std::string& ticket, bool through_web = false, int uid = -1) {
  return bridge_answer("?token=" + ticket, through_web, uid).find("RFB 003.008") != std::string::npos;
}

// The HTTP status the bridge (or lighttpd in front of it) answers a
// WebSocket request with `ticket`, and whatever bytes followed.
HttpResult bridge_status(const std::string& ticket, bool through_web = false) {
  return curl_result(run(websocket_request("?token=" + ticket, through_web, 3, {"-w", "\n%{http_code}"}),
                         SpawnOptions{.env = {"PATH=/usr/bin:/bin"}}, 20s)
                         .out);
}

// A new ticket for session `name`, or the reply when there is none.
std::string ticket_of(Service& service, const std::string& name) {
  const std::string reply = service.call(R"({"method":"view","params":{"name":")" + name + "\"}}").json;
  const std::string prefix = R"({"result":{"ticket":")";
  if (reply.rfind(prefix, 0) != 0) return reply;
  return reply.substr(prefix.size(), reply.find('"', prefix.size()) - prefix.size());
}

class Viewer : public ::testing::Test {
 protected:
  void SetUp() override {
    install_example_definitions();
    create_user_with_home("vic", kOwner);
    create_user_with_home("wes", kStranger);
  }

  // The whole path: the service, lighttpd with the shipped snippet and the
  // bridge, then an Xvnc desktop "lab1" for vic on display 1. A ticket for
  // it, or "" after a failure. Tickets last 10 minutes here: a slow browser
  // start on a loaded machine must not outlast them.
  std::string start_viewed_desktop(const std::string& config = R"({"viewer_ticket_seconds": 600})") {
    service_.emplace(config, ServiceOptions{.socket_group = "www-data"});
    web_.emplace(viewer_site());
    bridge_ = start_bridge();
    if (!bridge_up()) {
      ADD_FAILURE() << "the bridge does not listen: " << read_file(kBridgeLog);
      return "";
    }
    EXPECT_EQ(service_->call(start_body("xvnc-desktop", "lab1", "vic")).json, R"({"result":{"number":1}})");
    const std::string ticket = ticket_of(*service_, "lab1");
    EXPECT_EQ(ticket.size(), 48u) << ticket;
    return HasFailure() ? "" : ticket;
  }

  std::optional<Service> service_;
  std::optional<WebServer> web_;
  Child bridge_;
};

TEST_F(Viewer, TheOwnerSeesTheDesktopInABrowserAndTypesIntoIt) {
  const std::string ticket = start_viewed_desktop();
  ASSERT_FALSE(HasFailure());
  Service& service = *service_;
  ASSERT_TRUE(wait_until([] {
    return run({"/usr/bin/xwininfo", "-root", "-tree"}, SpawnOptions{.env = {"DISPLAY=:1", "XAUTHORITY=" + kCookie}})
               .out.find("Desktop :1") != std::string::npos;
  }, 20s));

  const std::string output = host_path(DORLANE_TEST_OUTPUT) + "/viewer";
  fs::create_directories(output);
  const std::string url =
      "http://127.0.0.1:8080/view/vnc.html#autoconnect=1&resize=scale&path=view/websockify%3Ftoken%3D" + ticket;
  const RunResult browser = run({host_path(DORLANE_BROWSER), url, output, "--type", "cd\ntouch typed-in-browser\n",
                                 "--at", "200,150", "--login", "vic:vic-secret"},
                                SpawnOptions{.env = {"PATH=/usr/bin:/bin", "HOME=/tmp"}}, 120s);
  ASSERT_EQ(browser.status, 0) << browser.err;
  EXPECT_NE(browser.out.find(R"("connected": true)"), std::string::npos) << browser.out;
  EXPECT_NE(browser.out.find(R"("width": 1280, "height": 800)"), std::string::npos) << browser.out;

  // What the page received is what the X server shows: the root window
  // grabbed from the server itself differs from the viewer's canvas in
  // (almost) no pixel, and the terminal is on both.
  const std::string shot = output + "/server.png";
  ASSERT_EQ(run({"/usr/bin/import", "-display", ":1", "-window", "root", shot},
                SpawnOptions{.env = {"XAUTHORITY=" + kCookie}})
                .status,
            0);
  const RunResult difference =
      run({"/usr/bin/compare", "-metric", "AE", "-fuzz", "10%", output + "/canvas.png", shot, "null:"});
  EXPECT_LT(std::stod("0" + difference.err), 1280 * 800 / 100.0) << "differing pixels: " << difference.err;
  // The terminal's white background at the point typed at, on the canvas.
  const RunResult pixel =
      run({"/usr/bin/convert", output + "/canvas.png", "-alpha", "off", "-format", "%[hex:p{200,150}]", "info:"});
  EXPECT_EQ(pixel.out, "FFFFFF") << pixel.err;

  // The keys typed in the page reached the session's terminal: the file it
  // created belongs to the session's user.
  struct stat typed {};
  EXPECT_TRUE(wait_until([&] { return stat("/home/vic/typed-in-browser", &typed) == 0; }, 10s));
  EXPECT_EQ(typed.st_uid, static_cast<uid_t>(kOwner));
  EXPECT_EQ(service.call(R"({"method":"stop","params":{"name":"lab1"}})").json, R"({"result":0})");
}

TEST_F(Viewer, NobodyElseGetsIn) {
  const std::string ticket = start_viewed_desktop();
  ASSERT_FALSE(HasFailure());
  Service& service = *service_;

  // The bridge's file: root's directory, the user's file named by the
  // ticket's first half, holding the rest, the deadline and the socket.
  struct stat info {};
  ASSERT_EQ(lstat("/run/dorlane/viewers", &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const std::string file = "/run/dorlane/viewers/" + ticket.substr(0, 16);
  ASSERT_EQ(lstat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, static_cast<uid_t>(kOwner));
  EXPECT_EQ(info.st_mode & 0777, 0400u);
  const std::string line = read_file(file);
  EXPECT_EQ(line.substr(0, 33), ticket.substr(16) + " ");
  EXPECT_NE(line.find(" 1 unix_socket:/home/vic/.dorlane-vnc-1\n"), std::string::npos) << line;
  EXPECT_EQ(service.process().err().find(ticket.substr(16)), std::string::npos) << "no ticket is ever logged";

  // A ticket opens the screen, directly or through the web server, whoever
  // presents it; nothing else does.
  EXPECT_TRUE(let_through(ticket));
  EXPECT_FALSE(exists(file)) << "taken away at its use";
  EXPECT_TRUE(let_through(ticket_of(service, "lab1"), true, kStranger));
  const std::string fresh = ticket_of(service, "lab1");
  std::string upper = fresh;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& wrong : {fresh.substr(0, 16) + std::string(32, '0'), upper, fresh.substr(0, 47), fresh + "0",
                                   fresh.substr(16), std::string("../") + fresh.substr(3), std::string()}) {
    EXPECT_FALSE(let_through(wrong)) << wrong;
  }
  EXPECT_TRUE(let_through(fresh)) << "wrong guesses do not use up a ticket";
  EXPECT_EQ(bridge_answer("").find("RFB"), std::string::npos) << "no ticket at all";

  // Another local user: not the socket, not the display, no TCP port of the
  // session's (only the web server and the bridge listen).
  const RunResult socket = run({"/usr/bin/socat", "-T", "1", "-u", "UNIX-CONNECT:/home/vic/.dorlane-vnc-1", "STDOUT"},
                               SpawnOptions{.env = {"PATH=/usr/bin:/bin"}, .uid = kStranger, .gid = kStranger}, 10s);
  EXPECT_EQ(socket.out, "");
  EXPECT_NE(socket.err.find("Permission denied"), std::string::npos) << socket.err;
  EXPECT_NE(run({"/usr/bin/xdpyinfo"}, SpawnOptions{.env = {"DISPLAY=:1"}, .uid = kStranger, .gid = kStranger}).status,
            0);
  for (const int port : listening_tcp_ports()) EXPECT_EQ(port, 8080) << "only lighttpd listens on TCP";
  // Nor the bridge: the file system keeps everybody but root and the web
  // server's group from its socket, so nobody else can hold its root
  // processes with connections that never show a ticket.
  struct stat bridge_socket {};
  ASSERT_EQ(stat(kBridgeSocket.c_str(), &bridge_socket), 0);
  EXPECT_EQ(bridge_socket.st_mode & 07777, 0660u);
  EXPECT_EQ(bridge_socket.st_uid, 0u);
  EXPECT_EQ(bridge_socket.st_gid, 33u) << "www-data";
  const RunResult stranger = run({"/usr/bin/socat", "-T", "1", "-u", "UNIX-CONNECT:" + kBridgeSocket, "STDOUT"},
                                 SpawnOptions{.env = {"PATH=/usr/bin:/bin"}, .uid = kStranger, .gid = kStranger}, 10s);
  EXPECT_NE(stranger.err.find("Permission denied"), std::string::npos) << stranger.err;
  EXPECT_FALSE(let_through(ticket_of(service, "lab1"), false, kOwner)) << "not even the session's owner, directly";

  // The owner puts a symbolic link to a root-only socket where the screen's
  // socket was: the bridge connects as the owner, and is refused.
  fs::create_directory("/run/secret");
  chmod("/run/secret", 0700);
  Child secret({"/usr/bin/socat", "UNIX-LISTEN:/run/secret/s.sock,fork", "SYSTEM:echo SECRET"});
  ASSERT_TRUE(wait_until([] { return exists("/run/secret/s.sock"); }));
  const auto as_owner = [](const std::string& command) {
    return run({"/bin/sh", "-c", command}, SpawnOptions{.env = {"PATH=/usr/bin:/bin"}, .uid = kOwner, .gid = kOwner})
        .status;
  };
  ASSERT_EQ(as_owner("mv /home/vic/.dorlane-vnc-1 /home/vic/vnc && ln -s /run/secret/s.sock /home/vic/.dorlane-vnc-1"),
            0);
  const std::string redirected = bridge_answer("?token=" + ticket_of(service, "lab1"));
  EXPECT_EQ(redirected.find("SECRET"), std::string::npos) << redirected;
  EXPECT_TRUE(wait_until([] {
    return run({"/bin/sh", "-c", "echo | socat -t 10 -T 10 - UNIX-CONNECT:/run/secret/s.sock"}).out == "SECRET\n";
  }, 30s)) << "the secret socket itself answers root";
  ASSERT_EQ(as_owner("rm /home/vic/.dorlane-vnc-1 && mv /home/vic/vnc /home/vic/.dorlane-vnc-1"), 0);
  EXPECT_TRUE(let_through(ticket_of(service, "lab1")));

  // The bridge's log is root's alone.
  ASSERT_EQ(lstat(kBridgeLog.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(lstat("/tmp/.sandbox/log", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  secret.signal(SIGTERM);
}

// A ticket past its time is answered 403 with no byte of the screen, even
// before the service has removed its file.
TEST_F(Viewer, ATicketPastItsTimeIsRefused) {
  const std::string ticket = start_viewed_desktop(R"({"viewer_ticket_seconds": 1})");
  ASSERT_FALSE(HasFailure());
  std::this_thread::sleep_for(2500ms);
  for (const bool through_web : {false, true}) {
    const HttpResult expired = bridge_status(ticket, through_web);
    EXPECT_EQ(expired.status, 403) << through_web;
    EXPECT_EQ(expired.body.find("RFB"), std::string::npos) << through_web;
  }
  EXPECT_TRUE(wait_until([] { return fs::is_empty("/run/dorlane/viewers"); })) << "expired files go";
}

// A ticket opens one connection: a second use and a ticket of a session that
// has ended are answered 403 with no byte of the screen; of two connections
// racing for one ticket exactly one gets in.
TEST_F(Viewer, ATicketOpensOneConnection) {
  (void)start_viewed_desktop();
  ASSERT_FALSE(HasFailure());
  Service& service = *service_;

  // The second use, directly and through lighttpd.
  for (const bool through_web : {false, true}) {
    const std::string ticket = ticket_of(service, "lab1");
    EXPECT_TRUE(let_through(ticket, through_web)) << through_web;
    const HttpResult again = bridge_status(ticket, through_web);
    EXPECT_EQ(again.status, 403) << through_web;
    EXPECT_EQ(again.body.find("RFB"), std::string::npos) << through_web;
  }

  // Two connections race for one ticket, five times over.
  for (int round = 0; round < 5; ++round) {
    const std::string ticket = ticket_of(service, "lab1");
    std::vector<Child> racers;
    for (int racer = 0; racer < 2; ++racer) {
      racers.push_back(
          Child(websocket_request("?token=" + ticket, false, 3), SpawnOptions{.env = {"PATH=/usr/bin:/bin"}}));
    }
    int screens = 0;
    for (Child& racer : racers) {
      racer.wait(30s);
      if (racer.out().find("RFB 003.008") != std::string::npos) ++screens;
    }
    EXPECT_EQ(screens, 1) << "round " << round;
  }

  // A ticket of a session that has ended.
  const std::string orphan = ticket_of(service, "lab1");
  EXPECT_EQ(service.call(R"({"method":"stop","params":{"name":"lab1"}})").json, R"({"result":0})");
  ASSERT_TRUE(wait_until([&] { return ticket_of(service, "lab1").find("-5") != std::string::npos; }));
  const HttpResult ended = bridge_status(orphan);
  EXPECT_EQ(ended.status, 403);
  EXPECT_EQ(ended.body.find("RFB"), std::string::npos);
  EXPECT_TRUE(fs::is_empty("/run/dorlane/viewers"));
}

// A web server closes a WebSocket that stays quiet for about a minute: the
// bridge pings every 20 s, so a desktop nobody touches stays open.
TEST_F(Viewer, TheBridgePingsAQuietConnection) {
  const std::string ticket = start_viewed_desktop();
  ASSERT_FALSE(HasFailure());
  const std::string answer = bridge_answer("?token=" + ticket, true, -1, 25);
  const size_t greeting = answer.find("RFB 003.008");
  ASSERT_NE(greeting, std::string::npos);
  // After the greeting the client said nothing: the next frame is a ping
  // (FIN and opcode 9), with no payload.
  EXPECT_NE(answer.find("\x89\x00", greeting), std::string::npos) << answer.size() << " bytes";
}

// The inode of the Unix socket listening at `path`, from /proc/net/unix.
std::string listening_inode(const std::string& path) {
  std::istringstream lines(read_file("/proc/net/unix"));
  std::string line;
  std::getline(lines, line);
  for (; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, name;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> name;
    if (name == path && state == "01") return inode;
  }
  return "";
}

// Each connection's process runs as root until it has shown its ticket: one
// that stalls in its request is ended, and one that gets in takes nothing
// of the listener's to the session's user.
TEST_F(Viewer, TheBridgeBoundsEachHandshakeAndKeepsItsOwnThings) {
  const std::string ticket = start_viewed_desktop();
  ASSERT_FALSE(HasFailure());

  const int stalled = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un bridge{};
  bridge.sun_family = AF_UNIX;
  std::snprintf(bridge.sun_path, sizeof bridge.sun_path, "%s", kBridgeSocket.c_str());
  ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&bridge), sizeof bridge), 0);
  const std::string partial = "GET /?token=" + ticket + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(send(stalled, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  // The bound is 10 s; waiting for ever would be the fault.
  pollfd closed{stalled, POLLIN, 0};
  ASSERT_EQ(poll(&closed, 1, 120000), 1) << "the bridge never ended a stalled handshake";
  char byte = 0;
  EXPECT_LE(recv(stalled, &byte, 1, 0), 0) << "ended without an answer";
  close(stalled);

  // A connection that got in, held open for a while: its process is the
  // owner's and holds neither the listening socket nor the log.
  Child viewer = Child(websocket_request("?token=" + ticket_of(*service_, "lab1"), false, 30),
                       SpawnOptions{.env = {"PATH=/usr/bin:/bin"}});
  pid_t connection = -1;
  ASSERT_TRUE(wait_until([&] {
    for (const pid_t pid : processes_named("python3")) {
      if (std::atoi(proc_status_field(pid, "Uid").c_str()) == kOwner) connection = pid;
    }
    return connection > 0;
  }, 20s));
  const std::string listener = "socket:[" + listening_inode(kBridgeSocket) + "]";
  ASSERT_NE(listener, "socket:[]");
  for (const int fd : proc_open_fds(connection)) {
    const std::string target = proc_fd_target(connection, fd);
    EXPECT_NE(target, listener) << "fd " << fd;
    EXPECT_NE(target, kBridgeLog) << "fd " << fd;
  }
  viewer.signal(SIGTERM);
}

// Another site cannot frame the viewer's pages any more than the page's:
// every path behind the snippet carries the same protective headers.
TEST_F(Viewer, EveryPathCarriesTheProtectiveHeaders) {
  Service service(R"({"identity": "remote_user"})", ServiceOptions{.socket_group = "www-data"});
  WebServer web(viewer_site());
  const std::vector<std::vector<std::string>> requests = {
      {"-X", "GET", "http://127.0.0.1:8080/desktops/"},
      {"-X", "GET", "http://127.0.0.1:8080/view/vnc.html"},
      {"-X", "GET", "http://127.0.0.1:8080/view/core/rfb.js"},
      {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", R"({"method":"list"})",
       "http://127.0.0.1:8080/dorlane"},
  };
  for (const std::vector<std::string>& request : requests) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-D", "-", "-o", "/dev/null", "-u", "vic:vic-secret"};
    argv.insert(argv.end(), request.begin(), request.end());
    const std::string headers = run(argv).out;
    EXPECT_EQ(headers.rfind("HTTP/1.1 200", 0), 0u) << request.back() << "\n" << headers;
    for (const char* expected : {"Content-Security-Policy: default-src 'self';", "frame-ancestors 'none'",
                                 "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer"}) {
      EXPECT_NE(headers.find(expected), std::string::npos) << request.back() << ": " << expected << "\n" << headers;
    }
  }
}

TEST_F(Viewer, ViewCodes) {
  Service service;
  ASSERT_EQ(service.call(start_body("xvfb-desktop", "plain", "wes")).json, R"({"result":{"number":1}})");
  struct Case {
    const char* body;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"method":"view","params":{"name":"nobody"}})", error_json(-5, "Session does not exists")},
      {R"({"method":"view","params":{"name":"plain"}})", error_json(-12, "Session has no viewer")},
      {R"({"method":"view","params":{}})", error_json(-1, "Invalid format")},
      {R"({"method":"view","params":{"name":7}})", error_json(-1, "Invalid format")},
  };
  for (const Case& c : cases) EXPECT_EQ(service.call(c.body).json, c.reply) << c.body;
  EXPECT_TRUE(fs::is_empty("/run/dorlane/viewers")) << "no ticket for a session without a viewer";
  // "status" is the same for sessions with and without a viewer.
  EXPECT_EQ(service.call(R"({"method":"status","params":{"name":"plain"}})").json.rfind(
                R"({"result":{"user":"wes","port":5901,"number":1,"pid":)", 0),
            0u);
}

TEST_F(Viewer, AnAdoptedSessionGetsNewTicketsAndTheOldOnesAreGone) {
  std::string old;
  {
    Service crashing;
    ASSERT_EQ(crashing.call(start_body("xvnc-desktop", "lab1", "vic")).json, R"({"result":{"number":1}})");
    old = ticket_of(crashing, "lab1");
    crashing.crash();
  }
  ASSERT_TRUE(exists("/run/dorlane/viewers/" + old.substr(0, 16)));
  Service service;
  // Gone once the service has adopted its sessions, before it answers.
  const std::string fresh = ticket_of(service, "lab1");
  EXPECT_FALSE(exists("/run/dorlane/viewers/" + old.substr(0, 16))) << "the earlier run's tickets are gone";
  ASSERT_EQ(fresh.size(), 48u) << fresh;
  const std::string line = read_file("/run/dorlane/viewers/" + fresh.substr(0, 16));
  EXPECT_NE(line.find(" 1 unix_socket:/home/vic/.dorlane-vnc-1\n"), std::string::npos)
      << "the adopted session still knows its screen: " << line;
  // And its definition: the page shows what it is, under its title.
  const std::string listed = service.call(R"({"method":"desktops"})").json;
  EXPECT_NE(listed.find(R"("name":"lab1","app":"xvnc-desktop","title":"Desktop in the browser")"), std::string::npos)
      << listed;
  EXPECT_EQ(service.call(R"({"method":"stop","params":{"name":"lab1"}})").json, R"({"result":0})");
  EXPECT_TRUE(wait_until([] { return fs::is_empty("/run/dorlane/viewers"); }));
}

TEST_F(Viewer, TheBridgeRefusesToServeWhereItCannotActAsTheOwner) {
  struct Case {
    const char* what;
    int uid;
    mode_t directory_mode;
    const char* message;
  };
  const Case cases[] = {
      {"not root", kStranger, 0700, "must run as root"},
      {"a token directory others may enter", -1, 0755, "is not a directory of root's alone"},
  };
  for (const Case& c : cases) {
    fs::create_directories("/run/dorlane/viewers");
    chmod("/run/dorlane/viewers", c.directory_mode);
    Child bridge = start_bridge(SpawnOptions{.env = {"PATH=/usr/bin:/bin"}, .uid = c.uid, .gid = c.uid}, false);
    const std::optional<int> status = bridge.wait(30s);
    EXPECT_TRUE(status.has_value() && *status != 0) << c.what;
    EXPECT_NE(bridge.err().find(c.message), std::string::npos) << c.what << ": " << bridge.err();
  }
}

}  // namespace
}  // namespace dorlane::testing
