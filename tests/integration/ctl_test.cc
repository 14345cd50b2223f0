// dorlanectl against the real service: every command, the table, --json,
// exit statuses, a missing socket, one that refuses, a caller without
// permission, and the service's refusals.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sandbox.h"
#include "support/service.h"

namespace dorlane::testing {
namespace {

// Runs the real dorlanectl binary as a child process and compares its exit status, standard output
// and standard error with exact expected text. The fixture writes the session definitions and puts
// the binary in place; each test then starts its own Service, and its commands reach it through
// one helper that puts the socket path on the command line. Sessions, tickets and display numbers
// live in that service, so later checks in a test depend on the starts and stops before them.
// Across the tests the statuses separate success (0), a refusal by the service (1), a usage error
// (2) and a socket that cannot be used (3).
class Ctl : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_definitions();
    // Where every user may run it, like the service's binary.
    binary_ = "/tmp/.sandbox/bin/dorlanectl";
    // copy_file without an overwrite option throws when the target exists, so a binary already in
    // place is kept and used again.
    if (!exists(binary_)) {
      std::filesystem::copy_file(host_path(DORLANECTL_BINARY), binary_);
      chmod(binary_.c_str(), 0755);
    }
  }

  // The socket option goes before the command's own words, so an empty args still makes a valid
  // call that lacks only its command.
  RunResult ctl(std::vector<std::string> args, const std::string& socket = kSocketPath, const SpawnOptions& options = {}) {
    std::vector<std::string> argv = {binary_, "--socket", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
  }

  std::string binary_;
};

// Splits on runs of white space, so rows compare by content whatever the padding; the alignment of
// the columns needs its own check.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

TEST_F(Ctl, EveryCommandAgainstTheService) {
  create_test_user("alice", 2700);
  Service service;

  RunResult r = ctl({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No sessions.\n");
  EXPECT_EQ(ctl({"--json", "list"}).out, "{\"result\":[]}\n");

  // The quotes in the desktop's title must be escaped on their way into the JSON request. No
  // number is asked for, and the first session gets display :1.
  r = ctl({"start", "lab-b", "--app", "sleepy", "--user", "alice", "--desktop", "D \"1\""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Session lab-b started on display :1\n");
  // Both spellings of an option are used here, "--app=sleepy" and "--uid 2700". The number asked
  // for sets the display and, as the listing below shows, the port: 5900 + 12 = 5912.
  r = ctl({"start", "a", "--app=sleepy", "--user=alice", "--uid", "2700", "--gid", "2700", "--number", "12"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Session a started on display :12\n");

  const std::string json = ctl({"list", "--json"}).out;
  // Pids differ on every run, so they are read from the reply and put into the expected text.
  // [^}]* cannot cross the end of an object, which ties the pid to the session of that name; no
  // match gives an empty string.
  const auto pid_of = [&](const std::string& name) {
    std::smatch match;
    const std::regex pattern("\"name\":\"" + name + "\"[^}]*\"pid\":([0-9]+)");
    return std::regex_search(json, match, pattern) ? match[1].str() : std::string();
  };
  const std::string pid_a = pid_of("a");
  const std::string pid_b = pid_of("lab-b");
  ASSERT_FALSE(pid_a.empty());
  EXPECT_EQ(json, R"({"result":[{"name":"a","user":"alice","port":5912,"number":12,"pid":)" + pid_a +
                      R"(},{"name":"lab-b","user":"alice","port":5901,"number":1,"pid":)" + pid_b + "}]}\n")
      << "name order, then the members of status";

  // The table: one header, a row per session in name order, columns aligned.
  r = ctl({"list"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines;
  std::istringstream table(r.out);
  for (std::string line; std::getline(table, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(words(lines[0]), (std::vector<std::string>{"NAME", "USER", "DISPLAY", "PORT", "PID", "WHERE"}));
  EXPECT_EQ(words(lines[1]), (std::vector<std::string>{"a", "alice", ":12", "5912", pid_a, "here"}));
  EXPECT_EQ(words(lines[2]), (std::vector<std::string>{"lab-b", "alice", ":1", "5901", pid_b, "here"}));
  // Each header's offset must be where the row's value begins, with a space just before it. NAME
  // is left out because it starts the line, where at - 1 would wrap around.
  for (const char* column : {"USER", "DISPLAY", "PORT", "PID"}) {
    const size_t at = lines[0].find(column);
    for (const std::string& row : {lines[1], lines[2]}) {
      EXPECT_EQ(row[at - 1], ' ') << column << " is aligned: " << row;
      EXPECT_NE(row[at], ' ') << column << " is aligned: " << row;
    }
  }

  r = ctl({"status", "a"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "name: a\nuser: alice\ndisplay: :12\nport: 5912\nrunner pid: " + pid_a + "\n");
  EXPECT_EQ(ctl({"--json", "status", "a"}).out,
            R"({"result":{"user":"alice","port":5912,"number":12,"pid":)" + pid_a + "}}\n");

  r = ctl({"setsize", "a", "800x600"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Asked session a's screen for 800x600\n");

  r = ctl({"view", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dorlanectl: Session has no viewer (code -12)\n");
  write_file("/etc/dorlane/sessions/viewed.conf", R"({"app": "sleeper", "viewer": {"socket": "/tmp/screen-%n"}})");
  ASSERT_EQ(ctl({"start", "v", "--app", "viewed", "--user", "alice"}).status, 0);
  // Every view is a new ticket, whose first 16 digits name its file.
  r = ctl({"view", "v"});
  EXPECT_EQ(r.status, 0) << r.err;
  // "ticket: " is 8 characters long, so the 48 after it are the ticket. In the address below it
  // sits inside another parameter, hence ? and = written as %3F and %3D.
  const std::string ticket = r.out.substr(8, 48);
  EXPECT_EQ(r.out, "ticket: " + ticket +
                       "\nviewer: /view/vnc.html#autoconnect=1&resize=scale&path=view/websockify%3Ftoken%3D" + ticket +
                       "\n");
  EXPECT_TRUE(exists("/run/dorlane/viewers/" + ticket.substr(0, 16)));
  const std::string as_json = ctl({"--json", "view", "v"}).out;
  EXPECT_EQ(as_json.rfind(R"({"result":{"ticket":")", 0), 0u) << as_json;
  EXPECT_EQ(as_json.find(ticket), std::string::npos) << "another ticket";
  EXPECT_EQ(ctl({"stop", "v"}).status, 0);

  r = ctl({"stop", "a", "--kill"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Sent SIGKILL to session a\n");
  r = ctl({"stop", "lab-b"});
  EXPECT_EQ(r.out, "Sent SIGTERM to session lab-b\n");
  // stop reports a signal sent, not a session ended, so the list is polled until the sessions are
  // gone.
  EXPECT_TRUE(wait_until([&] { return ctl({"list"}).out == "No sessions.\n"; }));
}

TEST_F(Ctl, RefusalsAndUsageErrors) {
  create_test_user("bob", 2800);
  Service service;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Empty together with status 1 marks the --json case, whose refusal is expected on standard
    // output instead.
    std::string err;  // the first line of standard error
  };
  const std::vector<Case> cases = {
      {"unknown session", {"status", "nosuch"}, 1, "dorlanectl: Session does not exists (code -5)"},
      {"unknown session, json", {"--json", "stop", "nosuch"}, 1, ""},
      {"missing user without creation", {"start", "x", "--app", "sleepy", "--user", "nobody2", "--uid", "3000"}, 1,
       "dorlanectl: Unknown error (code -11)"},
      {"uid outside the range", {"start", "x", "--app", "sleepy", "--user", "bob", "--uid", "5"}, 1,
       "dorlanectl: Forbidden (code -9)"},
      {"no command", {}, 2, "dorlanectl: no command given"},
      {"unknown command", {"reboot"}, 2, "dorlanectl: unknown command \"reboot\""},
      {"start without --app", {"start", "x", "--user", "bob"}, 2, "dorlanectl: start needs --app and --user"},
      {"status without a name", {"status"}, 2, "dorlanectl: usage: dorlanectl status NAME"},
      {"bad size", {"setsize", "x", "800by600"}, 2,
       "dorlanectl: the size must be WIDTHxHEIGHT, such as 1280x800, not \"800by600\""},
      {"bad uid", {"start", "x", "--app", "a", "--user", "b", "--uid", "12z"}, 2,
       "dorlanectl: --uid must be a whole number, not \"12z\""},
      {"unknown option", {"list", "--fast"}, 2, "dorlanectl: unknown option or missing argument: --fast"},
  };
  for (const Case& c : cases) {
    const RunResult r = ctl(c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Only the first line is compared, so further lines may follow the message. Without a newline,
    // find gives npos and substr takes the whole text.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << c.name;
    if (c.status == 1 && c.err.empty()) {
      EXPECT_EQ(r.out, "{\"result\":0,\"error\":{\"code\":-5,\"message\":\"Session does not exists\"}}\n") << c.name;
    }
  }
  EXPECT_EQ(ctl({"--help"}).status, 0);
}

TEST_F(Ctl, AServiceThatCannotBeReachedIsOneLine) {
  // A socket file that nobody listens on any more.
  const std::string dead = "/tmp/.sandbox/dead.sock";
  // bind creates the socket file, and close does not remove it. With no listener behind it, a
  // connection is refused, which differs from the file being absent.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, dead.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);

  Service service;
  // Connecting to a Unix socket on Linux needs write permission on its file. Mode 0660 takes that
  // from other users, so carol, run with uid and gid 2900, is turned away while the service is up.
  chmod(kSocketPath.c_str(), 0660);
  create_test_user("carol", 2900);
  struct Case {
    const char* name;
    std::string socket;
    SpawnOptions options;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no socket", "/tmp/.sandbox/nosuch.sock", {}, "dorlanectl: no service socket at /tmp/.sandbox/nosuch.sock (is dorlane running?)\n"},
      {"nobody listening", dead, {}, "dorlanectl: nothing accepts on " + dead + " (is dorlane running?)\n"},
      {"not in the socket's group", kSocketPath, SpawnOptions{.env = {}, .stdin_path = "/dev/null", .uid = 2900, .gid = 2900},
       "dorlanectl: no permission to open " + kSocketPath + " (root and the socket's group only)\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = ctl({"list"}, c.socket, c.options);
    EXPECT_EQ(r.status, 3) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // The whole of standard error is compared, final newline included, so a second line would fail
    // the test.
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

}  // namespace
}  // namespace dorlane::testing
