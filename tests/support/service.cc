/*
 * Runs the dorlane binary under spawn-fcgi on a Unix socket and calls it through cgi-fcgi, with
 * one client process per call. A Service writes the configuration, starts the process and returns
 * once the socket takes connections. Each call puts its body in a file that becomes the client's
 * standard input and describes it in CGI variables. Blocking calls parse the client's output into
 * a Reply; the async ones hand back the running Child. Free functions build the request bodies and
 * the expected error text.
 */
#include "support/service.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "support/sandbox.h"

namespace dorlane::testing {
namespace {

// Whether something listens on the Unix socket `path`.
bool socket_accepts(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf always terminates the path and cuts one that does not fit sun_path.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}

}  // namespace

Reply parse_reply(const std::string& raw) {
  Reply reply;
  reply.raw = raw;
  // In "HTTP/1.1 200 OK" the code sits at positions 9 to 11, hence the minimum of 12 characters.
  // Anything else leaves the status at its default.
  if (raw.rfind("HTTP/1.1 ", 0) == 0 && raw.size() >= 12) reply.status = std::atoi(raw.substr(9, 3).c_str());
  const size_t end_of_headers = raw.find("\r\n\r\n");
  // Only a 200 fills `json`; for other answers a test looks at `raw`. At most one trailing line
  // break is taken off the body.
  if (reply.status == 200 && end_of_headers != std::string::npos) {
    reply.json = raw.substr(end_of_headers + 4);
    if (reply.json.size() >= 2 && reply.json.compare(reply.json.size() - 2, 2, "\r\n") == 0) {
      reply.json.resize(reply.json.size() - 2);
    }
  }
  return reply;
}

std::string error_json(int code, const std::string& message) {
  // The message goes in unescaped, so quotes in it must already be escaped. Code 3 with "x" gives
  // {"result":0,"error":{"code":3,"message":"x"}}.
  return R"({"result":0,"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + "\"}}";
}

std::string call_body(const std::string& method, const std::string& params) {
  return R"({"method":")" + method + R"(","params":)" + params + "}";
}

std::string start_body(const std::string& app, const std::string& name, const std::string& user,
                       const std::string& extra) {
  // `extra` lands right behind the user's closing quote, so a non-empty one has to begin with a
  // comma, as in ,"a":1.
  return R"({"method":"start","params":{"app":")" + app + R"(","name":")" + name + R"(","user":")" + user + "\"" +
         extra + "}}";
}

void write_test_definitions() {
  write_file("/etc/dorlane/sessions/sleepy.conf", R"({"app": "sleeper"})");
  write_file("/etc/dorlane/apps/sleeper.conf", R"({"title": "S", "binary": "/bin/sleep", "params": ["1000"]})");
  write_file("/etc/dorlane/sessions/xvfb.conf", R"({"app": "xvfb", "apps": ["sleeper"]})");
  write_file("/etc/dorlane/apps/xvfb.conf",
             R"({"title": "X", "binary": "/usr/bin/Xvfb", "type": "xorg", "params": [":%n", "-nolisten", "tcp", "-noreset"]})");
}

Service::Service(const std::string& config, const ServiceOptions& options) {
  write_file("/etc/dorlane/dorlane.conf", config);
  // Clears a socket file left by an earlier service, so that the wait below can only be met by the
  // new one.
  unlink(kSocketPath.c_str());
  // -n keeps spawn-fcgi from forking: it becomes the service, so process_ holds the service's own
  // pid and signals reach it.
  std::vector<std::string> argv = {"/usr/bin/spawn-fcgi", "-n", "-s", kSocketPath, "-M", "0660"};
  if (!options.socket_group.empty()) argv.insert(argv.end(), {"-G", options.socket_group});
  argv.insert(argv.end(), {"--", dorlane_binary()});
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  env.insert(env.end(), options.env.begin(), options.env.end());
  process_ = Child(argv, SpawnOptions{.env = env, .terminal = options.terminal});
  // The socket's file is there once spawn-fcgi has bound it, a moment before
  // it listens: a call in between would be refused. Ready is when a
  // connection is taken.
  if (!wait_until([] { return exists(kSocketPath) && socket_accepts(kSocketPath); }, 10s)) {
    std::fprintf(stderr, "service did not listen on its socket\n");
    std::abort();
  }
}

Service::~Service() {
  // SIGINT lets the service shut down by itself; after 15 s it is killed.
  if (process_.running()) {
    process_.signal(SIGINT);
    if (!process_.wait(15s)) process_.signal(SIGKILL);
  }
}

void Service::crash() {
  process_.signal(SIGKILL);
  // Reaps the process, so a test that goes on from here finds it really gone.
  process_.wait();
}

Child Service::call_async(const std::string& body) {
  // The counter gives calls that run at the same time separate body files.
  static std::atomic<int> counter{0};
  const std::string body_path = "/tmp/.sandbox/async-body-" + std::to_string(counter++);
  write_file(body_path, body);
  return Child({"/usr/bin/cgi-fcgi", "-bind", "-connect", kSocketPath},
               SpawnOptions{.env = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(body.size()),
                                    kJsonContentType},
                            .stdin_path = body_path});
}

namespace {

constexpr int kWebServerId = 33;  // www-data

// The client runs with uid and gid 33 and no further groups, so a socket of mode 0660 admits it
// only through that owner or group. Without a person REMOTE_USER is left out altogether, not set
// empty.
SpawnOptions as_web_server(const std::optional<std::string>& person, size_t body_size, const std::string& body_path) {
  std::vector<std::string> env = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(body_size),
                                  kJsonContentType};
  if (person) env.push_back("REMOTE_USER=" + *person);
  return SpawnOptions{.env = env, .stdin_path = body_path, .uid = kWebServerId, .gid = kWebServerId};
}

std::string readable_body(const std::string& body) {
  static std::atomic<int> counter{0};
  const std::string path = "/tmp/.sandbox/person-body-" + std::to_string(counter++);
  write_file(path, body);
  return path;
}

}  // namespace

Reply Service::call_as(const std::optional<std::string>& person, const std::string& body,
                       std::chrono::milliseconds timeout) {
  const std::string body_path = readable_body(body);
  // A client that outlasts `timeout` is killed by run, and the reply is parsed from whatever it
  // had printed.
  const RunResult result = run({"/usr/bin/cgi-fcgi", "-bind", "-connect", kSocketPath},
                               as_web_server(person, body.size(), body_path), timeout);
  unlink(body_path.c_str());
  return parse_reply(result.out);
}

Child Service::call_as_async(const std::optional<std::string>& person, const std::string& body) {
  return Child({"/usr/bin/cgi-fcgi", "-bind", "-connect", kSocketPath},
               as_web_server(person, body.size(), readable_body(body)));
}

Reply Service::request(const std::string& method, const std::string& body,
                       std::optional<std::string> content_length) {
  static std::atomic<int> counter{0};
  const std::string body_path = "/tmp/.sandbox/body-" + std::to_string(counter++);
  write_file(body_path, body);
  std::vector<std::string> env = {"REQUEST_METHOD=" + method, kJsonContentType};
  // Without a given length the body's true size is sent. A given one is passed on as it stands, so
  // "5" with a 20-byte body announces 5, and an empty one leaves the variable out.
  const std::string length = content_length.value_or(std::to_string(body.size()));
  if (!length.empty()) env.push_back("CONTENT_LENGTH=" + length);
  const RunResult result =
      run({"/usr/bin/cgi-fcgi", "-bind", "-connect", kSocketPath}, SpawnOptions{.env = env, .stdin_path = body_path});
  unlink(body_path.c_str());
  return parse_reply(result.out);
}

}  // namespace dorlane::testing
