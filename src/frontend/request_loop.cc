#include "frontend/request_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/service_config.h"
#include "frontend/rpc.h"
#include "process/child.h"
#include "process/child_call.h"
#include "process/event_loop.h"
#include "process/reexec.h"
#include "process/service_manager.h"
#include "process/signals.h"
#include "sessions/registry.h"

namespace dorlane {

int32_t request_body_length = 0;

namespace {

constexpr int kListenFd = 0;
// Connections taken from the backlog per turn, so that a flood of new
// connections cannot starve the replies that are due.
constexpr int kAcceptsPerTurn = 64;

FCGX_Stream* request_input = nullptr;

int32_t content_length(const char* text) {
  if (text == nullptr) return 0;
  return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

bool is_listening_socket(int fd) {
  int listening = 0;
  socklen_t length = sizeof listening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

// Whether the process at the other end of the Unix socket `fd` ran as root
// when it connected: the administrator at the socket (dorlanectl as root),
// as opposed to the web server.
bool peer_is_root(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer && peer.uid == 0 &&
         peer.pid > 0;
}

// What the access layer needs to tell a call of the page from one that
// another site's page made the browser send (see refuse_cross_site).
void describe_site(FCGX_ParamArray envp, Caller& caller) {
  const auto text = [envp](const char* name) -> std::optional<std::string> {
    const char* value = FCGX_GetParam(name, envp);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  caller.content_type = text("CONTENT_TYPE").value_or("");
  caller.origin = text("HTTP_ORIGIN");
  caller.fetch_site = text("HTTP_SEC_FETCH_SITE");
  caller.host = text("HTTP_HOST").value_or("");
  if (const auto scheme = text("REQUEST_SCHEME")) {
    caller.scheme = *scheme;
  } else {
    const auto https = text("HTTPS");
    caller.scheme = https && (*https == "on" || *https == "ON") ? "https" : "http";
  }
}

// The path the listening socket is bound to ("" for another kind).
std::string listener_path(int fd) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX ||
      length <= offsetof(sockaddr_un, sun_path)) {
    return {};
  }
  return std::string(address.sun_path, strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path)));
}

bool is_unix_socket(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_UNIX;
}

// Failures after which accepting may work again later: out of descriptors or
// memory, or a connection that went away before it was taken.
bool transient_accept_error(int error) {
  switch (error) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EPERM: case EPROTO:
      return true;
    default:
      return false;
  }
}

// Replies up to this size fit in a Unix socket's send buffer: writing them
// never waits, so they need no time limit.
constexpr size_t kUnboundedReplySize = 65536;

// One connection from the web server and the libfcgi request read from it.
struct Connection {
  FCGX_Request request{};
  bool root_peer = false;  // the peer ran as root when it connected (SO_PEERCRED)
  bool pending = false;  // dispatched; its reply comes later
  bool limited = false;  // reads and writes have kConnectionIoLimit
  // The login the web server checked for this request, said back in the
  // reply (identity mode): what reaches the service has been authenticated,
  // so a balancer in front may keep a person on a host by it, where a name
  // in a request's own headers proves nothing. "" for none.
  std::string person;
  // The request's own origin as the web server handed it on
  // ("scheme://host"), said back with a 403 of the cross-site check: the
  // page names it beside its own, for a site whose proxy in front does not
  // hand on the scheme it ended. "" for none.
  std::string site;
};

// Whether `login` can stand in a header as it is: short, and nothing but
// visible ASCII (a name that cannot is simply not said).
bool header_safe(std::string_view login) {
  return !login.empty() && login.size() <= 64 &&
         std::all_of(login.begin(), login.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

void set_io_limit(Connection& connection) {
  if (connection.limited) return;
  connection.limited = true;
  timeval limit{};
  limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kConnectionIoLimit).count();
  (void)setsockopt(connection.request.ipcFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)setsockopt(connection.request.ipcFd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The rest of a request's body that a reply does not need (a refused
// method, a body too large) is read and dropped before the reply: a client
// still writing it would otherwise meet a closed socket, and many give up
// then without reading the reply (cgi-fcgi does). Bounded in bytes and in
// time, for a client that never stops sending.
constexpr int kDrainLimit = 1 << 20;

void drain_request_body(FCGX_Request& request) {
  char sink[4096];
  const auto deadline = std::chrono::steady_clock::now() + kConnectionIoLimit;
  for (int drained = 0; drained < kDrainLimit && !FCGX_HasSeenEOF(request.in);) {
    const int got = FCGX_GetStr(sink, sizeof sink, request.in);
    if (got <= 0 || std::chrono::steady_clock::now() > deadline) break;
    drained += got;
  }
}

// Whether `data` holds a whole FastCGI request: its records up to and
// including the empty stdin record that ends it. Then libfcgi reads it all
// from the socket's buffer and never waits.
bool whole_request(const unsigned char* data, size_t size) {
  constexpr unsigned char kStdin = 5;
  constexpr size_t kHeader = 8;
  for (size_t at = 0; at + kHeader <= size;) {
    const size_t content = (static_cast<size_t>(data[at + 4]) << 8) | data[at + 5];
    if (data[at + 1] == kStdin && content == 0) return true;
    at += kHeader + content + data[at + 6];
  }
  return false;
}

// The status line and headers of a reply. Every write is bounded: a text
// that would not fit is cut, never written past the end (the longest header
// the service writes is far shorter).
class HeaderBuffer {
 public:
  void put(std::string_view text) {
    const size_t room = sizeof text_ - size_;
    const size_t count = std::min(text.size(), room);
    std::memcpy(text_ + size_, text.data(), count);
    size_ += count;
  }
  void put_number(size_t number) {
    char digits[24];
    const auto converted = std::to_chars(digits, digits + sizeof digits, number);
    put(std::string_view(digits, static_cast<size_t>(converted.ptr - digits)));
  }
  const char* data() const { return text_; }
  size_t size() const { return size_; }

 private:
  char text_[512];
  size_t size_ = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// How often a service manager hears the session count (when it changed).
constexpr auto kStatusTick = std::chrono::seconds(5);

class RequestLoop {
 public:
  int run();

 private:
  void on_signal(int signal_number);
  void begin_stop();
  // SIGHUP: with a configuration that loads, stop taking calls, answer the
  // ones in flight, then execute the program again in place (see
  // process/reexec.h). A configuration that does not load leaves
  // everything as it was, with a line on standard error.
  void begin_reload();
  // Drops the connections whose request has not been dispatched.
  void drop_idle_connections();
  // Closes every connection, answered or not.
  void free_connections();
  // Ready, the session count and the watchdog's pings, for a service
  // manager that asked for them.
  void tell_service_manager();
  void manager_tick();
  void accept_connections();
  void listen_again();
  void on_readable(const ConnectionPtr& connection, bool whole);
  void dispatch(const ConnectionPtr& connection);
  bool arrived_whole(int fd);
  void reply(const ConnectionPtr& connection, int status, std::string_view json);
  void forget(const ConnectionPtr& connection);

  EventLoop loop_;
  std::unordered_map<Connection*, ConnectionPtr> connections_;
  std::vector<unsigned char> peeked_ = std::vector<unsigned char>(65536);
  JsonBuffer response_;
  size_t pending_ = 0;
  bool unix_listener_ = false;
  bool accept_failing_ = false;
  bool listener_gone_ = false;
  bool stopping_ = false;
  std::string reload_program_;  // set while a reload waits for the calls in flight
  std::chrono::microseconds watchdog_{0};
  EventLoop::Clock::duration tick_{};
};

int RequestLoop::run() {
  if (!is_listening_socket(kListenFd)) return 0;
  // What the service creates (directories, state files, homes before their
  // chown) must not depend on the umask of whoever started it.
  (void)umask(022);
  raise_open_file_limit();
  unix_listener_ = is_unix_socket(kListenFd);
  // The identity mode takes REMOTE_USER from whoever connects: only on a
  // Unix socket can the file system say who that may be (a TCP listener
  // lets anybody who reaches it name any person).
  if (service_config.identity != IdentityMode::None && !unix_listener_) {
    std::fprintf(stderr, "dorlane: \"identity\": \"remote_user\" needs a Unix listening socket on fd 0, "
                         "and this one is not: refusing to start\n");
    std::fflush(stderr);
    return -1;
  }
  // Connections are taken only when poll says one is there, but one that
  // was given up in between must not block the loop in accept.
  (void)fcntl(kListenFd, F_SETFL, fcntl(kListenFd, F_GETFL) | O_NONBLOCK);
  // A reply written to a peer that has gone gives EPIPE, not the end.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)sigaction(SIGPIPE, &ignore, nullptr);
  if (FCGX_Init() != 0 ||
      loop_.open({SIGINT, SIGTERM, SIGHUP, SIGUSR1}, [this](int signal_number) { on_signal(signal_number); }) != 0) {
    std::fprintf(stderr, "dorlane: cannot set up the request loop: %s\n", std::strerror(errno));
    return 1;
  }
  loop_.watch(kListenFd, POLLIN, [this](short) { accept_connections(); });
  set_service_instance(listener_path(kListenFd));
  (void)session_cgroup_base();
  adopt_sessions(loop_);
  tell_service_manager();

  for (;;) {
    while ((!stopping_ && reload_program_.empty()) || pending_ > 0) loop_.run_once();
    if (stopping_) break;
    // Reloading: the new image takes up the listening socket (fd 0, kept
    // across exec) and the sessions; nothing else of this one goes with it.
    free_connections();
    std::fprintf(stderr, "dorlane: reloading: executing %s again\n", reload_program_.c_str());
    std::fflush(stderr);
    (void)exec_own_program(reload_program_);
    std::fprintf(stderr, "dorlane: reload failed: cannot execute %s: %s; running on as before\n",
                 reload_program_.c_str(), std::strerror(errno));
    reload_program_.clear();
    loop_.watch(kListenFd, POLLIN, [this](short) { accept_connections(); });
    notify_ready(session_registry.size());
  }

  // Requests that were read but not dispatched before the stop get no reply.
  free_connections();
  std::puts("Killing all..");
  std::fflush(stdout);
  notify_stopping();
  kill_all_sessions();
  end_child_calls();
  return listener_gone_ ? 1 : 0;
}

void RequestLoop::tell_service_manager() {
  if (!service_manager_listens()) return;
  notify_ready(session_registry.size());
  // One tick keeps the session count current and, where a watchdog is
  // asked for, says twice in each of its intervals that the loop turns: a
  // loop that stops turning stops the pings, and the manager restarts the
  // service, which adopts the sessions again.
  watchdog_ = watchdog_interval();
  tick_ = kStatusTick;
  if (watchdog_.count() > 0) tick_ = std::min<EventLoop::Clock::duration>(watchdog_ / 2, kStatusTick);
  (void)loop_.add_timer(tick_, [this] { manager_tick(); });
}

void RequestLoop::manager_tick() {
  if (watchdog_.count() > 0) notify_alive();
  notify_sessions(session_registry.size());
  if (!stopping_) (void)loop_.add_timer(tick_, [this] { manager_tick(); });
}

void RequestLoop::on_signal(int signal_number) {
  if (signal_number == SIGHUP) {
    begin_reload();
    return;
  }
  if (stop_signal == 0) stop_signal = signal_number;
  begin_stop();
}

void RequestLoop::begin_reload() {
  if (stopping_ || !reload_program_.empty()) return;
  ServiceConfig candidate;
  if (const int32_t result = load_service_config(candidate); result != 0) {
    std::fprintf(stderr, "dorlane: reload refused: %s cannot be used (%d); running on as before\n",
                 kServiceConfigPath, result);
    return;
  }
  const std::string program = own_program();
  if (program.empty()) {
    std::fprintf(stderr, "dorlane: reload refused: the service's program cannot be found; running on as before\n");
    return;
  }
  reload_program_ = program;
  notify_reloading();
  std::fprintf(stderr, "dorlane: reloading: no new calls, %zu in flight are answered first\n", pending_);
  loop_.unwatch(kListenFd);
  drop_idle_connections();
}

void RequestLoop::begin_stop() {
  if (stopping_) return;
  stopping_ = true;
  loop_.unwatch(kListenFd);
  // A call whose program has ended is answered now, whatever of the
  // program's still holds its pipe.
  stop_waiting_for_pipes();
  drop_idle_connections();
}

void RequestLoop::free_connections() {
  for (auto& [raw, connection] : connections_) FCGX_Free(&connection->request, 1);
  connections_.clear();
}

void RequestLoop::drop_idle_connections() {
  // Connections that have not been dispatched are dropped now; dispatched
  // ones keep their place until their reply is delivered.
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second->pending) {
      ++it;
      continue;
    }
    loop_.unwatch(it->second->request.ipcFd);
    FCGX_Free(&it->second->request, 1);
    it = connections_.erase(it);
  }
}

void RequestLoop::accept_connections() {
  for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
    const int fd = accept4(kListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (transient_accept_error(errno)) {
        if (!accept_failing_) {
          std::fprintf(stderr, "dorlane: accept failed: %s; retrying every %lld ms\n", std::strerror(errno),
                       static_cast<long long>(std::chrono::milliseconds(kAcceptBackoff).count()));
          accept_failing_ = true;
        }
        loop_.unwatch(kListenFd);
        (void)loop_.add_timer(kAcceptBackoff, [this] { listen_again(); });
        return;
      }
      std::fprintf(stderr, "dorlane: the listening socket is gone: %s\n", std::strerror(errno));
      listener_gone_ = true;
      begin_stop();
      return;
    }
    if (accept_failing_) {
      std::fprintf(stderr, "dorlane: accepting again\n");
      accept_failing_ = false;
    }
    auto connection = std::make_shared<Connection>();
    // Only the identity mode asks who the peer is: no system call more per
    // connection without it.
    if (service_config.identity != IdentityMode::None) connection->root_peer = peer_is_root(fd);
    // The connection is accepted here, so libfcgi never waits in accept; it
    // gets no listening socket of its own, and keepConnection stops its
    // accept call from closing the descriptor it is handed.
    (void)FCGX_InitRequest(&connection->request, -1, 0);
    connection->request.ipcFd = fd;
    connection->request.keepConnection = 1;
    // Usually the web server has sent the whole request by now: answer it
    // at once, without a time limit (nothing can wait) or another poll.
    // Only a connection that waits is kept in connections_.
    if (arrived_whole(fd)) {
      on_readable(connection, true);
    } else {
      connections_.emplace(connection.get(), connection);
      loop_.watch(fd, POLLIN, [this, connection](short) {
        on_readable(connection, arrived_whole(connection->request.ipcFd));
      });
    }
  }
}

bool RequestLoop::arrived_whole(int fd) {
  const ssize_t got = recv(fd, peeked_.data(), peeked_.size(), MSG_PEEK | MSG_DONTWAIT);
  return got > 0 && whole_request(peeked_.data(), static_cast<size_t>(got));
}

void RequestLoop::listen_again() {
  if (stopping_ || !reload_program_.empty()) return;
  loop_.watch(kListenFd, POLLIN, [this](short) { accept_connections(); });
}

void RequestLoop::on_readable(const ConnectionPtr& connection, bool whole) {
  loop_.unwatch(connection->request.ipcFd);
  // Unless the whole request is there already, libfcgi's reads of the begin
  // record, the parameters and the body are each bounded by
  // kConnectionIoLimit.
  if (!whole) set_io_limit(*connection);
  if (FCGX_Accept_r(&connection->request) < 0) {
    forget(connection);
    return;
  }
  dispatch(connection);
}

void RequestLoop::dispatch(const ConnectionPtr& connection) {
  FCGX_Request& request = connection->request;
  request_input = request.in;
  request_body_length = content_length(FCGX_GetParam("CONTENT_LENGTH", request.envp));
  const char* method = FCGX_GetParam("REQUEST_METHOD", request.envp);
  // Set by the web server once it has authenticated the request; a client's
  // own headers arrive as HTTP_* parameters and never as this one.
  const char* remote_user = FCGX_GetParam("REMOTE_USER", request.envp);
  Caller caller;
  caller.root_peer = connection->root_peer;
  caller.has_remote_user = remote_user != nullptr;
  if (remote_user != nullptr) caller.remote_user = remote_user;
  if (service_config.identity != IdentityMode::None) describe_site(request.envp, caller);
  connection->person.clear();
  connection->site.clear();
  if (service_config.identity != IdentityMode::None && header_safe(caller.remote_user)) {
    connection->person = caller.remote_user;
  }
  if (const std::string site = caller.scheme + "://" + caller.host;
      service_config.identity != IdentityMode::None && header_safe(caller.host) && header_safe(caller.scheme)) {
    connection->site = site;
  }

  int status = 500;
  // One buffer for every reply answered on the spot: cleared, not freed.
  JsonBuffer& response = response_;
  response.Clear();
  try {
    if (method == nullptr || std::strcmp(method, "POST") != 0) {
      status = 400;
    } else {
      // Two pointers: std::function keeps them inline, no allocation for the
      // calls that never answer later. A pending connection stays in
      // connections_ until its reply, which is where the callback finds it.
      status = handle_rpc_request(response, &loop_, [this, raw = connection.get()](int later_status,
                                                                                   std::string_view json) {
        const auto found = connections_.find(raw);
        if (found == connections_.end()) return;
        const ConnectionPtr pending = found->second;
        pending->pending = false;
        --pending_;
        reply(pending, later_status, json);
      }, caller);
    }
  } catch (const std::bad_alloc&) {
    status = 500;
  }
  request_input = nullptr;
  if (status == kHttpLater) {
    connection->pending = true;
    ++pending_;
    connections_.emplace(connection.get(), connection);
    return;
  }
  reply(connection, status, std::string_view(response.GetString(), response.GetSize()));
  // A rare large reply does not keep its memory for good.
  if (response.GetSize() > kUnboundedReplySize) {
    response.Clear();
    response.ShrinkToFit();
  }
}

void RequestLoop::reply(const ConnectionPtr& connection, int status, std::string_view json) {
  FCGX_Request& request = connection->request;
  if (json.size() > kUnboundedReplySize) set_io_limit(*connection);
  drain_request_body(request);
  // The header is built here: libfcgi's own printf costs more than all of
  // the JSON work of a small call.
  HeaderBuffer head;
  // A status line by default (lighttpd passes it on); the CGI form, a
  // Status header, for web servers that take only that (nginx, Apache).
  head.put(service_config.http_framing == HttpFraming::Cgi ? "Status: " : "HTTP/1.1 ");
  head.put_number(static_cast<size_t>(status));
  head.put(" ");
  head.put(http_status_text(status));
  head.put("\r\nServer: dln\r\nCache-Control: no-cache\r\n");
  if (!connection->person.empty()) {
    head.put("X-Dorlane-Person: ");
    head.put(connection->person);
    head.put("\r\n");
  }
  if (status == 403 && !connection->site.empty()) {
    head.put("X-Dorlane-Site: ");
    head.put(connection->site);
    head.put("\r\n");
  }
  if (status == 200) {
    head.put("Content-Type: application/json; charset=UTF-8\r\nContent-Length: ");
    head.put_number(json.size());
    head.put("\r\n");
  }
  head.put("\r\n");
  FCGX_PutStr(head.data(), static_cast<int>(head.size()), request.out);
  if (status == 200) {
    FCGX_PutStr(json.data(), static_cast<int>(json.size()), request.out);
    FCGX_PutStr("\r\n", 2, request.out);
  }
  // libfcgi's own close waits up to seconds for the peer to close first, so
  // that unread input cannot reset a TCP connection before the reply is
  // read. A Unix stream socket loses nothing on close: close it at once.
  if (unix_listener_) (void)FCGX_Detach(&request);
  FCGX_Finish_r(&request);
  if (request.ipcFd >= 0 && !stopping_ && reload_program_.empty()) {
    // The peer keeps the connection for its next request.
    (void)FCGX_Attach(&request);
    connections_.emplace(connection.get(), connection);
    loop_.watch(request.ipcFd, POLLIN, [this, connection](short) {
      on_readable(connection, arrived_whole(connection->request.ipcFd));
    });
    return;
  }
  forget(connection);
}

void RequestLoop::forget(const ConnectionPtr& connection) {
  if (connection->request.ipcFd >= 0) {
    loop_.unwatch(connection->request.ipcFd);
    FCGX_Free(&connection->request, 1);
  }
  connections_.erase(connection.get());
}

}  // namespace

FCGX_Stream* current_request_input() { return request_input; }

const char* http_status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved permanently";
    case 302: return "Found";
    case 304: return "Not modified";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 418: return "POST data size is too large";
    case 500: return "Internal error";
    default: return "Bad Request";
  }
}

int serve_requests() {
  RequestLoop loop;
  return loop.run();
}

}  // namespace dorlane
