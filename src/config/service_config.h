// The service's settings, read once from its configuration file at start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dorlane {

// Limits every program of a session shares, from "session_limits"; 0 for
// none. Applied as resource limits (soft and hard) in the runner's child
// before it drops to the session's user, and where the session's cgroup
// offers the pids and memory controllers, there too.
struct SessionLimits {
  uint64_t processes = 0;         // RLIMIT_NPROC (counts every process of the user), pids.max
  uint64_t open_files = 0;        // RLIMIT_NOFILE
  uint64_t address_space_mb = 0;  // RLIMIT_AS, in MiB; memory.max
};

// Who a call comes from. None: whoever reaches the socket may do everything
// (the web server decides). RemoteUser: the person is the FastCGI parameter
// REMOTE_USER that the web server sets once it has authenticated them, and
// acts only on their own sessions.
enum class IdentityMode { None, RemoteUser };

// How a reply's status is framed: "HTTP/1.1 400 Bad Request" as its first
// line ("status_line", the default), or "Status: 400 Bad Request" as CGI
// has it ("cgi"), which nginx and Apache's mod_proxy_fcgi require.
enum class HttpFraming { StatusLine, Cgi };

// Plain record; no relation between fields is enforced (uidmin may exceed
// uidax, session_min may exceed session_max). Only next_number changes after
// loading: the display allocator advances it.
struct ServiceConfig {
  int32_t uidmin = 1001;         // lowest uid a session may run as, inclusive
  int32_t uidax = 65536;         // highest uid a session may run as, inclusive
  bool create_user = false;      // create missing users and their home directory
  bool shared_homes = false;     // homes are shared with other hosts: no account is created here
  int32_t session_min = 1;       // lowest display number, inclusive
  int32_t session_max = 20000;   // highest display number, inclusive
  int32_t session_port = 5900;   // base of the port reported for a session
  int32_t next_number = 0;       // where the next automatic display search begins
  bool debug = false;            // false: runners close their applications' output
  int32_t max_body_size = 1048576;  // longest request body, in bytes, that is read
  SessionLimits session_limits;     // none by default
  IdentityMode identity = IdentityMode::None;  // "identity": "none" or "remote_user"
  std::vector<std::string> admins;  // persons who may do everything, as root at the socket may
  bool persons_restricted = false;  // "person_sessions" was given: persons start only those
  std::vector<std::string> person_sessions;  // the session definitions persons may start
  uint32_t sessions_per_person = 0;  // sessions one person may have at once; 0: no limit
  int32_t viewer_ticket_seconds = 60;  // how long a viewer ticket may wait for its one use
  HttpFraming http_framing = HttpFraming::StatusLine;  // "http_framing"
  uint32_t capacity = 0;  // the most sessions this host takes; 0: the display range's size
  int32_t start_pause_ms = 1000;  // a start answers no sooner than this after its fork (0 to 10000)
  std::string logout_url;  // the web server's logout, where the page's "Log out" goes; "": none
  std::string user_shell;  // the login shell of accounts the service makes; "": useradd's default
};

// The one instance of the process, holding its defaults from program start.
extern ServiceConfig service_config;

inline constexpr const char* kServiceConfigPath = "/etc/dorlane/dorlane.conf";

// Loads kServiceConfigPath into `config`. Returns 0 on success (and sets
// next_number to session_min), -6 when the file cannot be opened (prints
// nothing), -1 when it does not parse ("Error parsing configuration file" on
// standard error) or a setting that guards who may do what is malformed:
// "session_limits" not an object of known limits, each a whole number from
// 1 up; "identity" other than "none" or "remote_user"; "admins" or
// "person_sessions" not an array of strings; "sessions_per_person" not a
// whole number; "start_pause_ms" not a whole number from 0 to 10000;
// "capacity" not a whole number from 1 up; "http_framing" other than
// "status_line" or "cgi" (a line on standard error says which). On failure the
// record is untouched.
int32_t load_service_config(ServiceConfig& config);

// As load_service_config, from another path (for tests and tools).
int32_t load_service_config_from(ServiceConfig& config, const char* path);

}  // namespace dorlane
