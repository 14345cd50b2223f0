// The real dorlane service behind spawn-fcgi, driven with the real cgi-fcgi
// client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace dorlane::testing {

struct Reply {
  std::string raw;   // every byte the service wrote
  int status = 0;    // from the status line
  std::string json;  // the body without its trailing CR LF (200 only)
};

Reply parse_reply(const std::string& raw);

// The reply text of a call that failed with `code` and `message`.
std::string error_json(int code, const std::string& message);

// Session definitions many tests use: "sleepy" (one /bin/sleep 1000) and
// "xvfb" (Xvfb on the session's display, then the same sleep).
void write_test_definitions();

// The body of a call of `method` with the JSON text `params`.
std::string call_body(const std::string& method, const std::string& params);

// The body of a "start" call; `extra` is appended inside "params" (",\"number\":5").
std::string start_body(const std::string& app, const std::string& name, const std::string& user,
                       const std::string& extra = "");

inline const std::string kSocketPath = "/tmp/.sandbox/fcgi.sock";

// Every call of the helpers below is JSON, as the identity mode requires.
inline const std::string kJsonContentType = "CONTENT_TYPE=application/json";

struct ServiceOptions {
  // A tty: the service leads a session whose controlling terminal it is (as
  // when started from a shell).
  std::string terminal{};
  // The group of the listening socket (mode 0660), so that a web server
  // running as a member of it can connect; "" leaves it root's.
  std::string socket_group{};
  // More of the service's environment ("NOTIFY_SOCKET=...").
  std::vector<std::string> env{};
};

class Service {
 public:
  // Writes `config` to /etc/dorlane/dorlane.conf and starts the service.
  explicit Service(const std::string& config = "{}", const ServiceOptions& options = {});
  ~Service();

  // A request with REQUEST_METHOD `method` and `body` on stdin;
  // CONTENT_LENGTH is the body's size unless `content_length` is given
  // ("" leaves it out).
  Reply request(const std::string& method, const std::string& body,
                std::optional<std::string> content_length = std::nullopt);
  Reply call(const std::string& body) { return request("POST", body); }
  // The POST as the web server makes it: from www-data (not root), with
  // REMOTE_USER set to `person` unless it is nullopt.
  // `timeout`: how long the answer may take (a cluster start waits for its
  // job's place as well as for the scheduler's answer).
  Reply call_as(const std::optional<std::string>& person, const std::string& body,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
  Child call_as_async(const std::optional<std::string>& person, const std::string& body);
  // The same POST from a client running in the background; its reply is
  // parse_reply(child.out()) once the child has ended.
  Child call_async(const std::string& body);

  // Ends the service with SIGKILL, as a crash would, and collects it: its
  // sessions keep running for the next service to adopt.
  void crash();

  pid_t pid() const { return process_.pid(); }
  Child& process() { return process_; }

 private:
  Child process_;
};

}  // namespace dorlane::testing
